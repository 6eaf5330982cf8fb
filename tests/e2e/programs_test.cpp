#include <gtest/gtest.h>

#include "tests/e2e/program_fixture.h"

namespace e2e {
namespace {}  // namespace
}  // namespace e2e
