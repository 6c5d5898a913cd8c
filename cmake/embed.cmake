# Files of the tree carried by the binary, all written by one generator (cmake/embed.py).
#
#   qrc_embed_helper(<target> <symbol> <main.py>)
#
# Python helper programs are files in the tree, carried by the binary as program text and run
# as `python3 -u -c <text>` (nothing is written to disk to run them). Defines
# `extern const std::string_view qrc::<symbol>` in <target>: the modules that the `modules.txt`
# beside <main.py> declares for it (imported by the main file under their file names), followed
# by the main file. Rebuilt when any of these files changes.
#
#   qrc_embed_files(<target> <function> <header> FILES <file>...)
#
# Defines `const std::vector<EmbeddedFile>& qrc::<function>()` in <target> (EmbeddedFile comes
# from <header>): each file as a byte array with its name. Rebuilt when any file changes.
find_program(QRC_BUILD_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(QRC_EMBED_PY "${CMAKE_CURRENT_LIST_DIR}/embed.py")

function(qrc_embed_helper target symbol main)
  if(ARGN)
    message(FATAL_ERROR "qrc_embed_helper: modules are declared in modules.txt beside ${main}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp")
  set(main_path "${CMAKE_CURRENT_SOURCE_DIR}/${main}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${QRC_BUILD_PYTHON3}" "${QRC_EMBED_PY}" program
            --symbol "${symbol}" --out "${out}" --main "${main_path}" --depfile "${out}.d"
    DEPENDS "${main_path}" "${QRC_EMBED_PY}"
    DEPFILE "${out}.d"
    COMMENT "Embedding helper ${main}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

function(qrc_embed_files target function header)
  cmake_parse_arguments(E "" "" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp")
  list(TRANSFORM E_FILES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE paths)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${QRC_BUILD_PYTHON3}" "${QRC_EMBED_PY}" files --out "${out}"
            --dir "${CMAKE_CURRENT_SOURCE_DIR}" --header "${header}" --function "${function}"
            ${E_FILES}
    DEPENDS ${paths} "${QRC_EMBED_PY}"
    COMMENT "Embedding the files of ${function}()"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
