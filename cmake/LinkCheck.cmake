# larkspire_link_check(<library> ALLOW <archive or library>...)
#
# Builds <library>_linkcheck, a shared object holding every object of <library> and linked with
# -Wl,--no-undefined against only the archives and libraries ALLOW lists (our own libraries by file,
# so that their usage requirements cannot widen the set). A symbol of anything else, a GL call in the
# core for one, leaves an undefined reference and fails the build.
function(larkspire_link_check lib)
  cmake_parse_arguments(ARG "" "" "ALLOW" ${ARGN})
  if(LARKSPIRE_SANITIZE OR LARKSPIRE_TSAN OR LARKSPIRE_FUZZ)
    return()  # sanitizer runtimes are resolved only in executables
  endif()
  add_library(${lib}_linkcheck SHARED ${PROJECT_SOURCE_DIR}/cmake/LinkCheck.cpp)
  set(allowed)
  foreach(item ${ARG_ALLOW})
    if(TARGET ${item} AND item MATCHES "^larkspire_")
      list(APPEND allowed $<TARGET_FILE:${item}>)
      add_dependencies(${lib}_linkcheck ${item})
    else()
      list(APPEND allowed ${item})
    endif()
  endforeach()
  target_link_libraries(${lib}_linkcheck PRIVATE
    -Wl,--no-undefined -Wl,--whole-archive $<TARGET_FILE:${lib}> -Wl,--no-whole-archive ${allowed})
  add_dependencies(${lib}_linkcheck ${lib})
endfunction()
