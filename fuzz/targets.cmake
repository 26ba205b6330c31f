# The fuzz targets and what each one needs; shared by the libFuzzer build (fuzz/) and the corpus
# replays of the ordinary build (tests/fuzz/).
set(KORVEL_FUZZ_TARGETS share_link service_reply key_file qr_result helper_request dns_question)
set(KORVEL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# Adds target `name`'s entry point and the code it reaches to executable `exe`.
function(korvel_fuzz_add_inputs exe name)
  set(key_file_sources ${PROJECT_SOURCE_DIR}/lib/help/work_with_info_file.h
                       ${PROJECT_SOURCE_DIR}/lib/help/work_with_info_file.cpp
                       ${PROJECT_SOURCE_DIR}/lib/help/read_bounded_file.h
                       ${PROJECT_SOURCE_DIR}/lib/help/read_bounded_file.cpp)
  target_sources(${exe} PRIVATE ${KORVEL_FUZZ_DIR}/fuzz_${name}.cpp)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/lib/help)
  if(name STREQUAL "share_link")
    target_link_libraries(${exe} PRIVATE korvel_tunnel nlohmann_json::nlohmann_json)
  elseif(name STREQUAL "service_reply")
    target_link_libraries(${exe} PRIVATE korvel_services)
  elseif(name STREQUAL "key_file")
    target_sources(${exe} PRIVATE ${key_file_sources})
    target_link_libraries(${exe} PRIVATE korvel_engine QCoro6::Core)
  elseif(name STREQUAL "qr_result")
    target_sources(${exe} PRIVATE ${key_file_sources})
    target_link_libraries(${exe} PRIVATE korvel_qr korvel_services korvel_engine QCoro6::Core Qt6::Gui)
  elseif(name STREQUAL "helper_request" OR name STREQUAL "dns_question")
    target_link_libraries(${exe} PRIVATE korvel_system_helper_core)
  else()
    message(FATAL_ERROR "unknown fuzz target ${name}")
  endif()
endfunction()
