# Tests that run alone. They judge a real sound server's timing block by block (a steady tone
# through it, the rate of a stream's or the graph's callbacks): beside the rest of the suite the
# server itself misses cycles.
set(velto_serial_tests
    "engine.PipewireEngineThreads.SteadyToneCrossesFromInputToOutputWithoutABreak"
    "platform.PipewireDevicesThreads.BoundDeviceRunsAt48kHzWithTheBufferSizeAsked"
    "platform.PipewireDriverNodesThreads.TheMixersDriverDevicesRunOnTheGraphsClock")
set_tests_properties(${velto_serial_tests} PROPERTIES RUN_SERIAL TRUE)

# Every other test on a private server runs with at most one more such server beside it: eight
# servers at once, each with its real-time threads, starve each other's cycles. The tests of the
# real-time clock hold both slots. All of them start first, so that their chain never becomes the
# end of the run. The one that judges every input's way beside the server's loopback runs alone,
# after the rest, as the tests above do: the suites beside it would take the cores its server
# needs.
set(velto_slot 0)
foreach(test IN LISTS velto_tests_platform_TESTS velto_tests_engine_TESTS)
  list(FIND velto_serial_tests "${test}" serial)
  if(NOT serial EQUAL -1)
    continue()
  endif()
  if(test MATCHES "\\.PipewireInputsThreads\\.")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE COST 1000)
  elseif(test MATCHES "\\.AudioRealtimeThreads\\.")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "pipewire_server_0;pipewire_server_1"
                                              COST 1000)
  elseif(test MATCHES "\\.Pipewire[A-Za-z]*Threads\\.")
    math(EXPR velto_slot "1 - ${velto_slot}")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "pipewire_server_${velto_slot}"
                                              COST 1000)
  endif()
endforeach()

# Another user's flood of the local server keeps every core and the host's table of closed
# connections busy: timings of the tests beside it would judge the flood, not themselves.
set_tests_properties("api.HttpPeerThreads.AnotherUsersFloodNeverHoldsTheOwnerOff"
                     PROPERTIES RUN_SERIAL TRUE)

# Each reads a few hundred generated drum tracks on one core, about half a minute on a quiet one;
# under the sanitizers on a machine busy with other work that stretches past the usual limit.
set_tests_properties("media.BeatAnalysis.KitsReadAtTheirBeatAcrossTheRange"
                     "media.BeatAnalysis.KitsWithASyncopatedBassLineReadAtTheirBeat"
                     PROPERTIES TIMEOUT 1800)

# The longest suites (minutes under the sanitizers) start first, so that none of them is left
# running alone at the end of a pass.
foreach(test IN LISTS velto_tests_effects_TESTS velto_tests_media_TESTS velto_tests_ui_TESTS
                      velto_tests_app_TESTS)
  if(test MATCHES "\\.(AecReach|AecLatency|AecSpeech|PitchVoice|BeatAnalysis|HelpKeysTest|ProgramInstances|ProgramQuiet)\\.")
    set_tests_properties("${test}" PROPERTIES COST 500)
  endif()
endforeach()
