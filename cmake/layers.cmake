# The layers, bottom first. A file may include headers of its own folder and of the folders
# below it, never of one above: configuring fails on an upward include, so the map in
# ARCHITECTURE.md cannot drift from the code. A folder's `internal/` headers (what its own
# files and tests share, never its interface) are for that folder alone.
set(QRC_LAYERS base media http peer admission transport engine vdd wayland session kvm web service viewer)

function(qrc_check_layers)
  list(LENGTH QRC_LAYERS count)
  set(errors "")
  foreach(layer IN LISTS QRC_LAYERS)
    list(FIND QRC_LAYERS ${layer} own)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${layer}/*.h"
         "${CMAKE_SOURCE_DIR}/${layer}/*.cpp")
    foreach(f IN LISTS files)
      file(STRINGS "${f}" includes REGEX "^#include \"[a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
        list(FIND QRC_LAYERS ${target} other)
        file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${f}")
        if(other GREATER own)
          string(APPEND errors "\n  ${rel} (${layer}) includes ${target}/, a layer above it")
        elseif(NOT target STREQUAL layer AND line MATCHES "^#include \"[a-z_]+/internal/")
          string(APPEND errors "\n  ${rel} (${layer}) includes the internals of ${target}/")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(errors)
    message(FATAL_ERROR "Includes across layers:${errors}")
  endif()
endfunction()
