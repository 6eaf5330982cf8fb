# Adds one program of the family: its entry point linked with its profile
# library and the core.

if(WIN32)
  enable_language(RC)
endif()

# The platform each program serves, as shown in the Windows file properties.
set(VANTRELL_PLATFORM_velmora "Xbox PC")
set(VANTRELL_PLATFORM_dunrick "Epic Games")
set(VANTRELL_PLATFORM_sorlane "Ubisoft Connect")
set(VANTRELL_PLATFORM_keswin "Steam")
set(VANTRELL_PLATFORM_tavrel "Riot")
set(VANTRELL_PLATFORM_orlicht "Battle.net")

# Gives a Windows program the family's icon, an asInvoker manifest and a
# version record naming the program.
function(vantrell_add_windows_resources name)
  set(VANTRELL_PROGRAM ${name})
  set(VANTRELL_PLATFORM "${VANTRELL_PLATFORM_${name}}")
  if(NOT VANTRELL_PLATFORM)
    message(FATAL_ERROR "No platform name for program ${name} in cmake/program.cmake")
  endif()
  set(VANTRELL_ICON_FILE ${PROJECT_SOURCE_DIR}/resources/vantrell.ico)
  set(VANTRELL_MANIFEST_FILE ${PROJECT_SOURCE_DIR}/resources/vantrell.manifest)
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/resources/program.rc.in ${rc_file} @ONLY)
  target_sources(${name} PRIVATE ${rc_file})
  # windres cannot see through configure_file: rebuild when the icon or the
  # manifest changes.
  set_source_files_properties(${rc_file} PROPERTIES
    OBJECT_DEPENDS "${VANTRELL_ICON_FILE};${VANTRELL_MANIFEST_FILE}")
endfunction()

function(vantrell_add_program name profile_library)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${profile_library} vantrell_core)
  # What --version prints: the same values as the Windows version record.
  target_compile_definitions(${name} PRIVATE
    VANTRELL_PROGRAM="${name}"
    VANTRELL_VERSION="${PROJECT_VERSION}"
    VANTRELL_PLATFORM="${VANTRELL_PLATFORM_${name}}")
  if(WIN32)
    vantrell_add_windows_resources(${name})
  endif()
endfunction()
