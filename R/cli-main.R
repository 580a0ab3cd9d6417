# The command line's entry: the first word names the command, and each
# command's file parses and runs the rest. Returns the exit status.
run_command_line <- function(args) {
  if (identical(args[1L], "report")) return(run_report_command(args[-1L]))
  run_estimate_cli(args)
}
