# The local demo stack behind `make run` (scripts/demo-stack.sh): a fake subscription service, a VLESS
# server and the core, all on 127.0.0.1. The default build talks to that service and carries the
# demo's own certificate authority inside the App library; the client trusts it only while its API
# origin is a loopback address. A build for any other API origin is no demo and trusts only the
# system's certificate store.
set(KORVEL_DEMO_API_PORT 18443)
set(KORVEL_DEMO_VLESS_PORT 18444)
set(KORVEL_DEMO_API_ORIGIN "https://127.0.0.1:${KORVEL_DEMO_API_PORT}")
set(KORVEL_DEMO_DIR ${CMAKE_BINARY_DIR}/demo)

# The access key travels in the request path: never over plain HTTP.
if(NOT KORVEL_API_ORIGIN MATCHES "^https://[^/?#]+$")
  message(FATAL_ERROR "KORVEL_API_ORIGIN must be an https:// origin without a path (for example "
                      "https://api.example.com), not \"${KORVEL_API_ORIGIN}\": the client sends access keys to it.")
endif()

if(KORVEL_API_ORIGIN STREQUAL KORVEL_DEMO_API_ORIGIN)
  set(KORVEL_DEMO_BUILD ON)
  set(KORVEL_DEMO_CA_FILE ${KORVEL_DEMO_DIR}/tls/ca.pem)
  include(${CMAKE_CURRENT_LIST_DIR}/demo-ca.cmake)
  korvel_make_demo_ca(${KORVEL_DEMO_DIR}/tls)
else()
  set(KORVEL_DEMO_BUILD OFF)
  set(KORVEL_DEMO_CA_FILE "")
endif()

# What the demo script needs to know about this build.
file(WRITE ${CMAKE_BINARY_DIR}/korvel-demo.conf
  "KORVEL_DEMO=${KORVEL_DEMO_BUILD}\n"
  "KORVEL_DEMO_API_PORT=${KORVEL_DEMO_API_PORT}\n"
  "KORVEL_DEMO_VLESS_PORT=${KORVEL_DEMO_VLESS_PORT}\n"
  "KORVEL_DEMO_DIR=${KORVEL_DEMO_DIR}\n")

# What `make run` builds: the client (korvel_vpn brings App, the engine, the plug-ins and the core
# launcher) and the demo's fake service; tests and benchmarks are left to `make test` and `make bench`.
add_custom_target(korvel_run)
add_dependencies(korvel_run korvel_vpn fake_service)
