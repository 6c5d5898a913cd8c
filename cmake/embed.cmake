# Python helper programs are files in the tree, carried by the binary as program text and run
# as `python3 -u -c <text>` (nothing is written to disk to run them).
#
#   qrc_embed_helper(<target> <symbol> <main.py> [MODULES <module.py>...])
#
# defines `extern const std::string_view qrc::<symbol>` in <target>: the modules (imported by
# the main file under their file names) followed by the main file. Rebuilt when any file changes.
find_program(QRC_BUILD_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

function(qrc_embed_helper target symbol main)
  cmake_parse_arguments(H "" "" "MODULES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp")
  set(main_path "${CMAKE_CURRENT_SOURCE_DIR}/${main}")
  set(module_paths "")
  foreach(m IN LISTS H_MODULES)
    if(IS_ABSOLUTE "${m}")
      list(APPEND module_paths "${m}")
    else()
      list(APPEND module_paths "${CMAKE_CURRENT_SOURCE_DIR}/${m}")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${QRC_BUILD_PYTHON3}" "${CMAKE_SOURCE_DIR}/cmake/embed_helper.py"
            --symbol "${symbol}" --out "${out}" --main "${main_path}" ${module_paths}
    DEPENDS "${main_path}" ${module_paths} "${CMAKE_SOURCE_DIR}/cmake/embed_helper.py"
    COMMENT "Embedding helper ${main}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
