/*
 * Exercises the parts of CalibrationService that need no running program: building argument lists,
 * turning captured output into log lines and trimmed text, judging whether a run succeeded, and
 * parsing the list of serial ports. Each test hands plain values to static functions and compares
 * what comes back, mostly from a table. The judgement of a run is the most delicate part, since a
 * program may exit with 0 and still have printed a Python exception.
 */
#include <gtest/gtest.h>

#include "modules/control/services/configuration/calibration_programs.hpp"
#include "modules/control/services/configuration/serial_port_probe.hpp"

namespace studio {
namespace {

using Args = std::vector<std::string>;

TEST(CalibrationCommandLines, RobotRunUsesTheRobotsKey) {
  struct Case {
    const char* nickname;
    bool full_reset;
    Args expected;
  };
  // The nickname is trimmed, loses its leading @ signs and is trimmed again: " @ a@b " becomes "@
  // a@b", then " a@b", then "a@b", with the inner @ kept. The wide space U+3000 counts as a blank
  // as well. An empty nickname still produces the option, with nothing after the equals sign.
  const Case cases[] = {
      {"bot", false, {"run", "--no-sync", "tandrell-calibrate", "--id=bot"}},
      {"bot", true, {"run", "--no-sync", "tandrell-calibrate", "--id=bot", "--full-reset", "--yes"}},
      {"  @@robot  ", false, {"run", "--no-sync", "tandrell-calibrate", "--id=robot"}},
      {" @ a@b ", false, {"run", "--no-sync", "tandrell-calibrate", "--id=a@b"}},
      {"", false, {"run", "--no-sync", "tandrell-calibrate", "--id="}},
      {"\u3000@@\u3000x\u3000", false, {"run", "--no-sync", "tandrell-calibrate", "--id=x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nickname);
    EXPECT_EQ(CalibrationService::remote_calibration_command_args(c.nickname, c.full_reset), c.expected);
  }
  EXPECT_EQ(CalibrationService::desktop_teleop_calibration_command_args(" /dev/ttyA\t", "\n/dev/ttyB "),
            (Args{"run", "--no-sync", "tandrell-teleop-calibrate", "--left-arm-port=/dev/ttyA",
                  "--right-arm-port=/dev/ttyB"}));
  // The fifth and last argument is program text itself, which starts with a line break before its
  // first import.
  EXPECT_EQ(CalibrationService::desktop_list_serial_ports_command_args().size(), 5u);
  EXPECT_TRUE(CalibrationService::desktop_list_serial_ports_command_args()[4].starts_with("\nimport json\n"));
}

TEST(CalibrationOutputLog, LinesAreLabelledPerStreamAndBlankLinesDropped) {
  struct Case {
    const char* name;
    std::string text;
    Args expected;
  };
  // Blanks at the end of a line are dropped, those in front are kept. An indented line gets " | "
  // after the stream name instead of ": ", so "   indented" keeps its three blanks behind the
  // separator. The final newline adds no empty entry.
  const Case cases[] = {
      {"empty", "", {}},
      {"one line", "done", {"Lbl stdout: done"}},
      {"blank line and indentation", "first  \r\n\r\n   indented\t\n",
       {"Lbl stdout: first", "Lbl stdout |    indented"}},
      {"only a lone carriage return is kept inside", "a\rb\n", {"Lbl stdout: a\rb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalibrationService::format_process_output_log_lines("Lbl", "stdout", c.text), c.expected);
  }
}

TEST(CalibrationOutputDecoding, InvalidBytesAreReplacedAndEndsTrimmed) {
  // The members are exit code, signal, stdout and stderr. The byte 0xff cannot occur in UTF-8 and
  // becomes U+FFFD, which is no blank and so survives the trimming; the no-break space at the end
  // of stderr is trimmed.
  CapturedOutput output{0, std::nullopt, "  ok\xff \n", "\n\twarn\u00a0"};
  auto [out, err] = CalibrationService::decode_output_text(output);
  EXPECT_EQ(out, "ok\xEF\xBF\xBD");
  EXPECT_EQ(err, "warn");
}

TEST(CalibrationOutputValidation, FailuresBehindACleanExitAreFound) {
  const std::string traceback =
      "Calibrating...\n"
      "Traceback (most recent call last):\n"
      "  File \"/x/calibrate.py\", line 3, in <module>\n"
      "    raise ValueError(\"bad offset\")\n"
      "    ^^^^^^^^^^^^^^^^\n"
      "ValueError: bad offset: motor 3\n";
  struct Case {
    const char* name;
    CapturedOutput output;
    // Nothing means that the output is accepted as a success.
    std::optional<std::string> expected;
  };
  // The cases fix an order of checks. A failed exit comes first and is described by stderr, else
  // by stdout, else by the exit code or signal number, even if there is a traceback. After a clean
  // exit, the phrase about auto-calibration wins over a traceback, whatever its case. Then an
  // exception on either stream is reported by its last line, or without details if only the header
  // was printed.
  const Case cases[] = {
      {"clean", {0, std::nullopt, "Calibration saved\n", ""}, std::nullopt},
      {"exit code, no output", {3, std::nullopt, "", " \n"}, "Calibration command failed: exit status 3"},
      {"signal, no output", {std::nullopt, 9, "", ""}, "Calibration command failed: exit status 9"},
      {"exit code, both streams", {1, std::nullopt, "out text", "\nline one\nline two\n"},
       "Calibration command failed: line one\nline two"},
      {"exit code, stdout only", {1, std::nullopt, " only out \n", ""}, "Calibration command failed: only out"},
      {"failed exit with a traceback is a plain failure", {1, std::nullopt, "", traceback},
       "Calibration command failed: " + traceback.substr(0, traceback.size() - 1)},
      {"traceback on stderr", {0, std::nullopt, "", traceback},
       "Calibration command reported a Python exception: ValueError: bad offset: motor 3"},
      {"traceback on stdout, notice on stderr", {0, std::nullopt, traceback, "   \n"},
       "Calibration command reported a Python exception: ValueError: bad offset: motor 3"},
      {"header only", {0, std::nullopt, "", "Traceback (most recent call last):\n"},
       "Calibration command reported a Python exception. Check logs for details."},
      {"thread exception", {0, std::nullopt, "Exception in thread Thread-1:\nRuntimeError: port busy\n  ", ""},
       "Calibration command reported a Python exception: RuntimeError: port busy"},
      {"chained exceptions keep the last",
       {0, std::nullopt, "",
        "Traceback (most recent call last):\nKeyError: 1\n\nDuring handling of the above exception, another exception "
        "occurred:\n\nTraceback (most recent call last):\n  File \"a.py\"\nOSError: gone\n"},
       "Calibration command reported a Python exception: OSError: gone"},
      {"unsupported device in any case",
       {0, std::nullopt, "This Device DOES NOT SUPPORT Auto-Calibration", traceback},
       "Calibration command reported that this device does not support auto-calibration."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalibrationService::validate_calibration_command_output(c.output), c.expected);
  }
}

TEST(SerialPortList, OnlyAListOfPortObjectsIsAccepted) {
  // The second port leaves out suggestedArm and probeError, which are written back as null; the
  // unknown key of the first is dropped.
  auto list = CalibrationService::parse_serial_port_list(
      R"([{"port":"/dev/ttyA","motorIds":[1,2,3,4,5,6],"suggestedArm":"left","isComplete":true,"probeError":null,"extra":1},
          {"port":"/dev/ttyB","motorIds":[],"isComplete":false}])");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(to_json_text(write_json(*list)),
            R"([{"port":"/dev/ttyA","motorIds":[1,2,3,4,5,6],"suggestedArm":"left","isComplete":true,"probeError":null},)"
            R"({"port":"/dev/ttyB","motorIds":[],"suggestedArm":null,"isComplete":false,"probeError":null}])");

  struct Case {
    const char* text;
    const char* message_part;
  };
  // Anything printed before or after the list spoils it, so the listing program must keep other
  // messages off this text. Motor ids have to fit in a byte: 256 is one too many and -1 one too
  // few.
  const Case bad[] = {
      {"", "parse error"},
      {"Scanning ports\n[]", "parse error"},
      {"[] trailing", "parse error"},
      {R"({"port":"/dev/ttyA"})", "invalid type: map, expected a sequence"},
      {R"([{"port":"/dev/ttyA","motorIds":[256],"isComplete":false}])", "expected u8"},
      {R"([{"port":"/dev/ttyA","motorIds":[-1],"isComplete":false}])", "expected u8"},
      {R"([{"port":"/dev/ttyA","isComplete":false}])", "missing field `motorIds`"},
      {R"([{"port":"a","port":"b","motorIds":[],"isComplete":false}])", "duplicate field `port`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto result = CalibrationService::parse_serial_port_list(c.text);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to read serial port list: ")) << result.error();
    EXPECT_NE(result.error().find(c.message_part), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace studio
