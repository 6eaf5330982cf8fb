# Adds one program of the family: its entry point linked with its profile
# library and the core.
function(vantrell_add_program name profile_library)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${profile_library} vantrell_core)
endfunction()
