// loadgen's report as machines read it: the exact --json text.
#include "report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Runs print_json into memory and returns what it wrote. A failed open is recorded as a test
// failure and gives "", which is not valid JSON, so the parsing tests then throw.
std::string json_of(const Report& report) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  if (out == nullptr) {
    ADD_FAILURE() << "open_memstream failed";
    return "";
  }
  report.print_json(out);
  // The buffer and size are only settled once the stream is flushed or closed, so this comes
  // before they are read. The buffer outlives the stream and is freed by hand after the copy.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

Report sample_report() {
  Report report;
  report.cores = 8;
  Run floor;
  floor.mode = "floor";
  floor.params = "T=2s";
  floor.add("round trip p50", 12.5, "us");
  floor.add("rate", 81234.0, "req/s");
  // JSON has no NaN, so this value must come out as null.
  floor.add("unmeasured", std::nan(""), "us");
  Run updaters;
  updaters.mode = "updaters";
  updaters.params = "U=16 \"quoted\" a\\b";
  // The last argument is the floor to compare with: 1234567 / 81234 gives the x_floor of 15.1977.
  // A floor of 0, as in the next metric, gives x_floor 0 instead of a division by zero.
  updaters.add_ratio("requests", 1234567.0, "req/s", 81234.0);
  updaters.add_ratio("tiny", 0.000123456, "s", 0);
  updaters.errors = {"lost \"one\" reply", "café"};
  report.runs = {floor, updaters};
  // The fields run in the order of the JSON keys: figure, bound, measured, unit, applicable, met,
  // note.
  report.targets = {{"requests per second", ">= 10000", 1234567.0, "req/s", true, true, ""},
                    {"fan-out p99", "<= 5 ms", 7.25, "ms", true, false, "4 of 8 cores"},
                    {"ten thousand displays", "all fed", 0, "", false, false, "no room"}};
  return report;
}

TEST(LoadgenReport, JsonTextIsExactlyTheDocumentedLayout) {
  // Numbers carry six significant digits, so 1234567 becomes 1.23457e+06 while 81234 stays whole.
  // The top "errors" is the sum over the runs, 0 + 2, and x_floor appears just for metrics added
  // with add_ratio.
  EXPECT_EQ(json_of(sample_report()),
            "{\n"
            "  \"cores\": 8,\n"
            "  \"errors\": 2,\n"
            "  \"runs\": [\n"
            "    {\"mode\": \"floor\", \"params\": \"T=2s\", \"metrics\": {\n"
            "      \"round trip p50\": {\"value\": 12.5, \"unit\": \"us\"},\n"
            "      \"rate\": {\"value\": 81234, \"unit\": \"req/s\"},\n"
            "      \"unmeasured\": {\"value\": null, \"unit\": \"us\"}},\n"
            "     \"errors\": []},\n"
            "    {\"mode\": \"updaters\", \"params\": \"U=16 \\\"quoted\\\" a\\\\b\", "
            "\"metrics\": {\n"
            "      \"requests\": {\"value\": 1.23457e+06, \"unit\": \"req/s\", \"x_floor\": "
            "15.1977},\n"
            "      \"tiny\": {\"value\": 0.000123456, \"unit\": \"s\", \"x_floor\": 0}},\n"
            "     \"errors\": [\"lost \\\"one\\\" reply\", \"café\"]}\n"
            "  ],\n"
            "  \"targets\": [\n"
            "    {\"figure\": \"requests per second\", \"bound\": \">= 10000\", \"measured\": "
            "1.23457e+06, \"unit\": \"req/s\", \"applicable\": true, \"met\": true, \"note\": "
            "\"\"},\n"
            "    {\"figure\": \"fan-out p99\", \"bound\": \"<= 5 ms\", \"measured\": 7.25, "
            "\"unit\": \"ms\", \"applicable\": true, \"met\": false, \"note\": \"4 of 8 "
            "cores\"},\n"
            "    {\"figure\": \"ten thousand displays\", \"bound\": \"all fed\", \"measured\": 0, "
            "\"unit\": \"\", \"applicable\": false, \"met\": false, \"note\": \"no room\"}\n"
            "  ]\n"
            "}\n");
}

TEST(LoadgenReport, JsonIsValidAndKeepsEveryTextWhatItWas) {
  Report report = sample_report();
  // JSON forbids raw control characters inside strings, so parse would throw if the tab, newline
  // or bell were not escaped. This third error also raises the total to 3.
  report.runs[1].errors.push_back("tab\there, new\nline, bell\x07");
  const nlohmann::json parsed = nlohmann::json::parse(json_of(report));
  EXPECT_EQ(parsed["errors"], 3);
  EXPECT_EQ(parsed["runs"][1]["params"], "U=16 \"quoted\" a\\b");
  EXPECT_EQ(parsed["runs"][1]["errors"][2], "tab\there, new\nline, bell\x07");
  EXPECT_EQ(parsed["runs"][1]["errors"][1], "café");
  EXPECT_TRUE(parsed["runs"][0]["metrics"]["unmeasured"]["value"].is_null());
}

TEST(LoadgenReport, EmptyReportIsAValidDocument) {
  // Lists without entries must still close properly, since parse throws on a stray comma.
  const nlohmann::json parsed = nlohmann::json::parse(json_of(Report()));
  EXPECT_EQ(parsed["runs"].size(), 0u);
  EXPECT_EQ(parsed["targets"].size(), 0u);
}

}  // namespace
