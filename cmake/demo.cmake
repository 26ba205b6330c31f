# The local demo stack behind `make run` (scripts/demo-stack.sh): a fake subscription service, a VLESS
# server and the core, all on 127.0.0.1. The default build talks to that service and trusts the
# demo's own certificate authority; a build for any other API origin is no demo and trusts no extra CA
# unless KORVEL_EXTRA_CA_FILE is given.
set(KORVEL_DEMO_API_PORT 18443)
set(KORVEL_DEMO_VLESS_PORT 18444)
set(KORVEL_DEMO_API_ORIGIN "https://127.0.0.1:${KORVEL_DEMO_API_PORT}")
set(KORVEL_DEMO_DIR ${CMAKE_BINARY_DIR}/demo)

if(KORVEL_API_ORIGIN STREQUAL KORVEL_DEMO_API_ORIGIN)
  set(KORVEL_DEMO_BUILD ON)
  if(NOT KORVEL_EXTRA_CA_FILE)
    # Made by the demo stack before it starts the client; read by the client when it starts.
    set(KORVEL_EXTRA_CA_FILE ${KORVEL_DEMO_DIR}/tls/ca.pem)
  endif()
else()
  set(KORVEL_DEMO_BUILD OFF)
endif()

# What the demo script needs to know about this build.
file(WRITE ${CMAKE_BINARY_DIR}/korvel-demo.conf
  "KORVEL_DEMO=${KORVEL_DEMO_BUILD}\n"
  "KORVEL_DEMO_API_PORT=${KORVEL_DEMO_API_PORT}\n"
  "KORVEL_DEMO_VLESS_PORT=${KORVEL_DEMO_VLESS_PORT}\n"
  "KORVEL_DEMO_DIR=${KORVEL_DEMO_DIR}\n")
