# The demo's certificate authority and the fake service's certificate, made once per build tree when
# the build is configured (the fake service takes them from the same folder). The authority goes into
# the App library as a resource, so the client never reads trust from a path at run time.
function(korvel_demo_openssl dir)
  find_program(KORVEL_OPENSSL openssl REQUIRED)
  execute_process(COMMAND ${KORVEL_OPENSSL} ${ARGN} WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Making the demo certificate authority with openssl failed: ${error}")
  endif()
endfunction()

function(korvel_make_demo_ca dir)
  set(files ${dir}/ca.pem ${dir}/ca.key ${dir}/server.pem ${dir}/server.key)
  set(complete ON)
  foreach(file ${files})
    if(NOT EXISTS ${file})
      set(complete OFF)
    endif()
  endforeach()
  # Deleting any of them makes the next build configure again and make a new set.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  if(complete)
    return()
  endif()

  file(MAKE_DIRECTORY ${dir})
  file(REMOVE ${files} ${dir}/server.csr ${dir}/ca.srl)
  file(WRITE ${dir}/server.ext "basicConstraints=critical,CA:FALSE\n"
                               "keyUsage=critical,digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n"
                               "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
  set(ec_key -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  korvel_demo_openssl(${dir} req -x509 ${ec_key} -keyout ca.key -out ca.pem -days 825
                      -subj "/CN=Korvel VPN Local Demo CA" -addext "basicConstraints=critical,CA:TRUE"
                      -addext "keyUsage=critical,keyCertSign,cRLSign")
  korvel_demo_openssl(${dir} req ${ec_key} -keyout server.key -out server.csr -subj /CN=127.0.0.1)
  korvel_demo_openssl(${dir} x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem
                      -days 825 -extfile server.ext)
  file(CHMOD ${dir}/ca.key ${dir}/server.key PERMISSIONS OWNER_READ OWNER_WRITE)
  message(STATUS "Made the local demo's certificate authority in ${dir}")
endfunction()
