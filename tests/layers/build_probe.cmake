# cmake -DBUILD_DIR=... -DTARGET=... -DEXPECT=REFUSED|BUILDS -DHEADER=... -P build_probe.cmake
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "BUILDS")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TARGET} should build:\n${out}")
  endif()
elseif(status EQUAL 0)
  message(FATAL_ERROR "${TARGET} built: its include of ${HEADER} crosses the layers")
elseif(NOT out MATCHES "${HEADER}: No such file")
  message(FATAL_ERROR "${TARGET} failed for another reason than ${HEADER}:\n${out}")
endif()
