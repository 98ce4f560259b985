# larkspire_layer(<library> SOURCES <file>... [USES <layer>...] [LINKS <library>...]
#                 [PRIVATE_LINKS <library>...])
#
# Defines one layer of the program as a static library. USES names the layers directly below that it
# builds on; LINKS and PRIVATE_LINKS the outside libraries it calls itself (public or private). What
# the layer may link is then stated once: its own links plus everything the layers it uses may link.
# The link check (LinkCheck.cmake) holds the layer to exactly that set.
function(larkspire_layer lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${lib} STATIC ${ARG_SOURCES})
  target_link_libraries(${lib} PUBLIC ${ARG_USES} ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  set(allowed ${ARG_USES} ${ARG_LINKS} ${ARG_PRIVATE_LINKS})
  foreach(layer ${ARG_USES})
    get_property(below GLOBAL PROPERTY LARKSPIRE_ALLOWED_${layer})
    list(APPEND allowed ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  # What a layer above may link through this one: a private link stays this layer's own business
  # at compile time, but its symbols still reach the archives above.
  set_property(GLOBAL PROPERTY LARKSPIRE_ALLOWED_${lib} ${allowed})
  larkspire_link_check(${lib} ALLOW ${allowed})
endfunction()
