# The build version of the agent family (morvex-service, vyq-plugin-manager, the updater):
# MORVEX_AGENT_VERSION and MORVEX_GIT_HASH, for every program and package that prints them.
# The version (four dot-separated numbers) and the revision id are fixed when the program
# is built: the project's version, and the commit checked out, when git can tell.
set(_morvex_version_tweak "${PROJECT_VERSION_TWEAK}")
if(_morvex_version_tweak STREQUAL "")
  set(_morvex_version_tweak 0)
endif()
set(MORVEX_AGENT_VERSION
  "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${_morvex_version_tweak}")

set(MORVEX_GIT_HASH "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE _morvex_head OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _morvex_git_rc ERROR_QUIET)
  if(_morvex_git_rc EQUAL 0 AND _morvex_head MATCHES "^[0-9a-f]+$")
    set(MORVEX_GIT_HASH "${_morvex_head}")
  endif()
  # Configure again when HEAD moves, so the id follows new commits.
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --absolute-git-dir
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE _morvex_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _morvex_git_rc ERROR_QUIET)
  if(_morvex_git_rc EQUAL 0 AND EXISTS "${_morvex_git_dir}/HEAD")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_morvex_git_dir}/HEAD")
    file(READ "${_morvex_git_dir}/HEAD" _morvex_head_ref)
    if(_morvex_head_ref MATCHES "^ref: ([^\n]+)")
      set(_morvex_ref_file "${_morvex_git_dir}/${CMAKE_MATCH_1}")
      if(EXISTS "${_morvex_ref_file}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_morvex_ref_file}")
      endif()
    endif()
  endif()
endif()
