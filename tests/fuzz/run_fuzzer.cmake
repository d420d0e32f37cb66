# Runs FUZZER from the seed corpus in SEEDS with the extra libFuzzer ARGS.
# New inputs go to WORK/corpus, started afresh on each run, so that the
# checked-in seeds stay as they are; a failing input is kept in
# WORK/artifacts. Any finding fails the run.
#
# To fuzz longer, run the target itself: docs/tests.md, "Hardening checks".
file(REMOVE_RECURSE ${WORK}/corpus ${WORK}/artifacts)
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
# -close_fd_mask=2: libFuzzer's own messages go to a copy of standard error,
# which the target redirects around each call.
execute_process(COMMAND ${FUZZER} ${ARGS} -max_len=512 -timeout=10 -close_fd_mask=2 -print_final_stats=1
		-artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus ${SEEDS}
	RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	file(GLOB found ${WORK}/artifacts/*)
	message(FATAL_ERROR "the fuzzer stopped with ${rc}; failing inputs: ${found}")
endif()
