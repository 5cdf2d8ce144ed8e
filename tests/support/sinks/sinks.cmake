# The recording media sinks shared by the tests, the benchmarks and the fuzz
# targets (which build without the tests).
if(NOT TARGET zz_sink_fakes)
  add_library(zz_sink_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/frame_sink_fake.cpp)
  target_include_directories(zz_sink_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
  target_link_libraries(zz_sink_fakes PUBLIC zz_session)
endif()
