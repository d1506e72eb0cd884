# The scripted fake Pi agent (see the format at the top of fake_agent.cc), and
# the in-process fake agent the review engine's tests drive.
add_executable(fake_agent ${CMAKE_CURRENT_LIST_DIR}/fake_agent.cc)
orvik_settings(fake_agent)
set_target_properties(fake_agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fakes)

add_library(fake_agent_inprocess ${CMAKE_CURRENT_LIST_DIR}/fake_agent_inprocess.cc)
orvik_settings(fake_agent_inprocess)
target_include_directories(fake_agent_inprocess PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(fake_agent_inprocess PUBLIC orvik_pi PRIVATE fmt::fmt)
