// JSON for the tools' reports and the runners' batches (winrun's shares
// its shape with efirun's): texts carry bytes, each byte the character of
// the same number (Latin-1), so that any output and any argument passes
// unchanged.
#ifndef KTQI_HOST_JSON_H
#define KTQI_HOST_JSON_H

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum Kind { kNull, kBool, kNumber, kText, kList, kObject } kind = kNull;
    bool truth = false;
    double number = 0;
    std::string text;  // the bytes
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;
};

// One JSON value that fills text but for blanks around it; 0 with the
// reason, which names the offset, on failure. A character above U+00FF is
// no byte and is refused.
int ParseJson(const std::string &text, JsonValue *value, std::string *error);

// The bytes as a JSON string in ASCII.
std::string JsonText(const std::string &bytes);

#endif
