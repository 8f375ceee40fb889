/*
 * Reads argv into usbmux_sim_options. Each argument is split at its first '=' only when it starts
 * with "--", checked against the value options and help flags, given its value from the inline
 * part or from the next argument, and passed to apply, which validates and stores it. Parsing
 * stops at the first error with a one-line reason, and afterwards --socket is required unless help
 * was asked for. The usage text is the program name followed by one raw string literal.
 */
#include "usbmux_sim_options.h"


namespace {

// Must name exactly the options that apply handles: one listed here but missing from apply would
// fall through to setting help.
bool takes_value(const std::string& option) {
    return option == "--socket" || option == "--device" || option == "--script";
}

bool is_flag(const std::string& option) { return option == "--help" || option == "-h"; }

// A repeated --socket or --script silently replaces the earlier value; only --device accumulates.
bool apply(usbmux_sim_options* options, const std::string& option, const std::string& value, std::string* error) {
    if (option == "--socket") {
        if (value.empty()) {
            *error = "bad value for --socket: the path is empty";
            return false;
        }
        options->socket_path = value;
        return true;
    }
    if (option == "--device") {
        usbmux_sim_device device;
        std::string reason;
        if (kova_usbmux_sim_parse_device(value, &device, &reason) < 0) {
            *error = "bad value for --device: " + reason;
            return false;
        }
        // A repeated ID among the --device options is an error here, although the device table
        // itself would simply replace the entry.
        for (const usbmux_sim_device& known : options->devices) {
            if (known.id == device.id) {
                *error = "bad value for --device: device ID " + std::to_string(device.id) + " is given twice";
                return false;
            }
        }
        options->devices.push_back(device);
        return true;
    }
    if (option == "--script") {
        if (value.empty()) {
            *error = "bad value for --script: the file name is empty";
            return false;
        }
        options->script_path = value;
        return true;
    }
    // Only the help flags reach this point, because the caller has already rejected anything that
    // neither takes_value nor is_flag accepts.
    options->help = true;
    return true;
}

}  // namespace

int kova_usbmux_sim_parse_options(int argc, const char* const argv[], usbmux_sim_options* options,
                                  std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        const size_t equals = option.find('=');
        // rfind with position 0 is a prefix test. "--socket=/tmp/a=b" splits at the first '=' and
        // keeps "/tmp/a=b" as the value; "--socket=" yields an empty value that apply rejects;
        // "-h=x" is not split and is reported as an unknown option.
        const bool inline_value = option.rfind("--", 0) == 0 && equals != std::string::npos;
        if (inline_value) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        // Checked after the split, so "--bogus=1" is reported as "unknown option --bogus"; an
        // argument without a leading '-', such as a stray path, counts as unexpected.
        if (!takes_value(option) && !is_flag(option)) {
            *error = option.rfind("-", 0) == 0 ? "unknown option " + option : "unexpected argument '" + option + "'";
            return -1;
        }
        if (is_flag(option) && inline_value) {
            *error = option + " takes no value";
            return -1;
        }
        // The next argument is taken verbatim even when it starts with '-': "--socket --help" sets
        // the socket path to "--help" rather than asking for help.
        if (takes_value(option) && !inline_value) {
            if (i + 1 >= argc) {
                *error = option + " needs a value";
                return -1;
            }
            // Pre-increment consumes the value so that the loop does not read it again as an
            // option.
            value = argv[++i];
        }
        if (!apply(options, option, value, error)) return -1;
    }
    // Every argument is still checked when help is given, so "--help --bogus" fails; only the
    // socket requirement is waived.
    if (!options->help && options->socket_path.empty()) {
        *error = "--socket PATH is required";
        return -1;
    }
    return 0;
}

// The program name goes only into the first line; the remainder is a raw string, so the escapes
// listed in the log section appear literally.
std::string kova_usbmux_sim_usage(const std::string& program) {
    return "Usage: " + program + " --socket PATH [--device ID:SERIAL[:PRODUCT:LOCATION]]... [--script FILE]\n"
R"(
Plays the USB multiplexing daemon for tests: it listens on a local stream
socket and speaks the daemon's side of its packet protocol (16-byte
little-endian header: length, version 1, message type 8, tag; then an XML
property list). Every answer echoes the request's tag.

  Listen   answered with Result 0, then one Attached message (tag 0) per
           attached device: DeviceID and Properties {DeviceID, LocationID,
           ProductID, SerialNumber}. Later attaches and detaches of the script
           go to every listen connection.
  Connect  answered with Result 0 when 127.0.0.1 accepts a TCP connection at
           the requested port; the connection then carries raw bytes both
           ways until either side closes. PortNumber arrives with its two
           bytes swapped (51112 is sent as 43207) and is swapped back.
           Result 2 for a DeviceID that is not attached, Result 3 when the
           port refuses (or does not answer within 5 s), Result 1 for a
           malformed request.

Options (a value may also follow '='):
  --socket PATH     local socket to listen on (required). A socket file left by
                    a dead process is removed first; a live server there, or
                    a file that is not a socket, is an error.
  --device ID:SERIAL[:PRODUCT:LOCATION]
                    a device attached from the start (repeatable, distinct
                    IDs). ProductID defaults to 4779 (0x12ab), LocationID to
                    336592896 (0x14100000). Numbers are 0..4294967295,
                    decimal or 0x hexadecimal; SERIAL has no ':' or spaces.
  --script FILE     timed events, one per line (MS: milliseconds from start):
                      at MS attach ID SERIAL [PRODUCT LOCATION]
                          attach (or re-attach) a device and send Attached
                          to every listen connection
                      at MS detach ID
                          forget the device and send Detached (DeviceID) to
                          every listen connection, also for an unknown ID
                      at MS drop-listeners
                          close every listen connection
                      at MS refuse-connect RESULT
                          the next Connect gets this Result number (non-zero,
                          -2147483648..4294967295) instead of its normal
                          answer; several queue up in order
                    Blank lines and lines starting with # are skipped; lines
                    with the same MS run in file order.
  -h, --help        show this text

Log (stderr, one line per event, each "kova_usbmux_sim: t=MS ..." with MS
since start; CONN numbers the accepted connections from 1):
  listening path=PATH devices=N script-events=N
  conn=CONN accepted
  conn=CONN recv header length=L version=V type=T tag=G
  conn=CONN recv plist keys=K1,K2,... K1=V1 K2=V2 ...
  conn=CONN listen tag=G devices=N
  conn=CONN connect tag=G DeviceID=D PortNumber=P port=Q
  conn=CONN connect refused-by-script result=R
  conn=CONN tcp-connect port=Q failed errno=E (TEXT)
  conn=CONN send header length=L version=1 type=8 tag=G
  conn=CONN send plist keys=... (the same form as recv)
  conn=CONN tunnel open DeviceID=D port=Q
  conn=CONN tunnel closed DeviceID=D port=Q by=client|device|stop
            to_device=BYTES to_client=BYTES
  conn=CONN refused tag=G reason="..."   (malformed request, Result 1 sent)
  conn=CONN ignored tag=G type=T on a listen connection
  conn=CONN error reason="..."           (the connection is then closed)
  conn=CONN closed
  script line=L attach DeviceID=D SerialNumber="S" ProductID=P LocationID=L
         replaced=0|1 listeners=N
  script line=L detach DeviceID=D known=0|1 listeners=N
  script line=L drop-listeners listeners=N
  script line=L refuse-connect result=R
  stopping
  stopped
Strings in plist lines are quoted with \" \\ \n and \xNN escapes.

SIGTERM and SIGINT close every connection, remove the socket file and exit
with status 0. Exit status 1: the socket could not be set up; 2: bad options
or script (the message names the file and line).
)";
}
