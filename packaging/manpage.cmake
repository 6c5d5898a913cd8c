# Writes the manual page of the agent from its own usage text (`AGENT -h`), so that the options
# it lists are always the ones the binary takes. Run as:
#   cmake -DAGENT=... -DVERSION=... -DOUT=.../quelvor-remote-core.1 -P manpage.cmake
execute_process(COMMAND "${AGENT}" -h OUTPUT_VARIABLE usage RESULT_VARIABLE rc TIMEOUT 10)
if(NOT rc EQUAL 0 OR NOT usage MATCHES "^Usage of quelvor-remote-core:")
  message(FATAL_ERROR "no usage text from ${AGENT} (exit ${rc})")
endif()

# roff: a backslash is \e, a hyphen in a name is \-, and a line must not start with a dot.
function(roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  if(text MATCHES "^[.']")
    string(PREPEND text "\\&")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(options "")
string(REPLACE "\n" ";" lines "${usage}")
foreach(line IN LISTS lines)
  if(line MATCHES "^  -([a-z0-9-]+)( ([a-z]+))?$")
    string(REPLACE "-" "\\-" name "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_3)
      string(APPEND options ".TP\n.BI \\-${name} \" ${CMAKE_MATCH_3}\"\n")
    else()
      string(APPEND options ".TP\n.B \\-${name}\n")
    endif()
  elseif(line MATCHES "^    \t(.*)$")
    roff_escape("${CMAKE_MATCH_1}" help)
    string(APPEND options "${help}\n")
  endif()
endforeach()
if(options STREQUAL "")
  message(FATAL_ERROR "no options found in the usage text of ${AGENT}")
endif()

file(WRITE "${OUT}" ".TH QUELVOR\\-REMOTE\\-CORE 1 \"\" \"quelvor-remote-core ${VERSION}\" \"User Commands\"
.SH NAME
quelvor\\-remote\\-core \\- remote desktop host agent
.SH SYNOPSIS
.B quelvor\\-remote\\-core
[\\fIoption\\fR ...]
.SH DESCRIPTION
Lets a remote viewer see and drive this desktop. It serves HTTP and WebSocket on one TCP
port and media on a UDP port, streams a monitor with the desktop's own tools (ffmpeg, parec)
and injects input (xdotool, ydotool, or the Wayland helpers).
.PP
A browser on this machine watches and drives the desktop at
.BR http://127.0.0.1:18770/viewer/ ;
the page asks for the token (or a peer ticket), which never appears in its address.
.B quelvor\\-view
is the command-line viewer.
.SH OPTIONS
Options take one or two leading hyphens; a value follows \\fB=\\fR or the next argument.
${options}.TP
.B \\-h
Print the usage text and exit.
.SH ENVIRONMENT
.TP
.B QUELVOR_REMOTE_TOKEN
An extra local token (at least 8 bytes), read once at start and removed from the environment.
.TP
.BR DISPLAY ,\\ WAYLAND_DISPLAY
The desktop to stream and drive.
.TP
.BR QUELVOR_SERVICE_DOMAIN ,\\ QUELVOR_TRUSTED_KEYS
Deployment settings: the service domain, and extra trusted ticket keys as
\\fIkid\\fR=\\fI64 hex digits\\fR separated by commas.
.SH FILES
.TP
.I ~/.quelvor_standalone/token.txt
The local token (a regular file of at most 4 KiB, mode 0600).
.TP
.I ~/.quelvor_standalone/addons/remote_core.json
The manifest written for local clients.
.TP
.I /usr/lib/systemd/user/quelvor\\-remote\\-core.service
The user service:
.B systemctl \\-\\-user enable \\-\\-now quelvor\\-remote\\-core
starts it in the graphical session and with every later one.
.SH SIGNALS
SIGTERM or SIGINT print the shutdown line, stop every capture tool the agent started and
end it with status 0.
.SH SEE ALSO
.B quelvor\\-view \\-h
(the command-line viewer's options)
")
