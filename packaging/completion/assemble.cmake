# Makes a tool's bash completion file: its command words (TOOL_EXE --cli-reference completion),
# then the completion function (FUNCTION), then the `complete` line. cmake -DTOOL= -DTOOL_EXE=
# -DFUNCTION= -DOUT= -P assemble.cmake
execute_process(COMMAND ${TOOL_EXE} --cli-reference completion OUTPUT_VARIABLE words
                COMMAND_ERROR_IS_FATAL ANY)
file(READ ${FUNCTION} function)
file(WRITE ${OUT} "# bash completion of ${TOOL}, made by the build from its command line.
declare -gA _vyr_words _vyr_values _vyr_args
${words}
${function}
complete -F _vyr_complete ${TOOL}
")
