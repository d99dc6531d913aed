# CPack pre-build script: the install step strips symbols but keeps the .comment section
# (compiler version strings), which Debian packages leave out.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_TARVEX_STRIP}" --remove-section=.comment "${program}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CPACK_TARVEX_STRIP} --remove-section=.comment ${program} failed")
  endif()
endforeach()
