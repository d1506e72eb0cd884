# The scripted fake Pi agent (see the format at the top of fake_agent.cc), and
# the in-process fake agent the review engine's tests drive. Included by
# tests/fakes, src/pi and src/review, whichever comes first.
if(NOT TARGET fake_agent)
  add_executable(fake_agent ${CMAKE_CURRENT_LIST_DIR}/fake_agent.cc)
  set_target_properties(fake_agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fakes)
endif()
if(NOT TARGET fake_agent_inprocess AND TARGET orvik_pi)
  add_library(fake_agent_inprocess ${CMAKE_CURRENT_LIST_DIR}/fake_agent_inprocess.cc)
  target_include_directories(fake_agent_inprocess PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fake_agent_inprocess PUBLIC orvik_pi PRIVATE fmt::fmt)
endif()
