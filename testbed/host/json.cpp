/*
 * Turns JSON text into a JsonValue tree by recursive descent and writes byte strings back as JSON.
 * ParseJson starts a Reader at offset 0; ReadValue looks at the next character and hands over to
 * the string, number, list or object reader, and the last two call ReadValue again for their
 * contents. They share the Reader's offset, which moves past what was accepted, and its error
 * text. A reader that fails returns false at once, so the failure passes straight up to ParseJson.
 */
#include "testbed/host/json.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct Reader {
    const std::string &text;
    size_t at;
    std::string error;
};

// Keeps only the first message, so an outer caller that also refuses cannot hide the cause. It
// returns false so that a reader can return the call itself.
bool Refuse(Reader *reader, const char *what)
{
    if (reader->error.empty())
        reader->error = std::string(what) + " at offset " + std::to_string(reader->at);
    return false;
}

void SkipBlanks(Reader *reader)
{
    while (reader->at < reader->text.size() && strchr(" \t\r\n", reader->text[reader->at]))
        reader->at++;
}

// Moves past word only on a full match. At the end of the text the comparison is with an empty
// string, so it fails without reading further.
bool Take(Reader *reader, const char *word)
{
    size_t length = strlen(word);
    if (reader->text.compare(reader->at, length, word) != 0)
        return false;
    reader->at += length;
    return true;
}

bool ReadHex4(Reader *reader, unsigned *value)
{
    if (reader->at + 4 > reader->text.size())
        return Refuse(reader, "a short \\u escape");
    *value = 0;
    // Each digit shifts the earlier ones up four bits: 00e9 gives 0, 0, 0xE, then 0xE9.
    for (int i = 0; i < 4; i++) {
        char c = reader->text[reader->at++];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            return Refuse(reader, "a bad \\u escape");
        *value = *value << 4 | (unsigned)digit;
    }
    return true;
}

// A character as UTF-8 in the text, which for a byte is at most two bytes.
bool ReadUtf8(Reader *reader, unsigned *value)
{
    unsigned char lead = (unsigned char)reader->text[reader->at];
    if (lead < 0x80) {
        *value = lead;
        reader->at++;
        return true;
    }
    // Refuses leads of three- and four-byte sequences, stray continuation bytes, and a two-byte
    // lead that ends the text.
    if ((lead & 0xE0) != 0xC0 || reader->at + 1 >= reader->text.size())
        return Refuse(reader, "a character that is no byte");
    unsigned char next = (unsigned char)reader->text[reader->at + 1];
    if ((next & 0xC0) != 0x80)
        return Refuse(reader, "bad UTF-8");
    *value = (unsigned)(lead & 0x1F) << 6 | (next & 0x3F);
    // Five bits of the lead and six of the next byte are joined: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    // The result can reach 0x7FF, so ReadString still checks the range.
    reader->at += 2;
    return true;
}

// Expects the offset on the opening quote and leaves it after the closing one. Plain characters
// and escapes both end up in value, so one range check covers the two.
bool ReadString(Reader *reader, std::string *bytes)
{
    reader->at++;
    bytes->clear();
    for (;;) {
        if (reader->at >= reader->text.size())
            return Refuse(reader, "an unended string");
        char c = reader->text[reader->at];
        if (c == '"') {
            reader->at++;
            return true;
        }
        unsigned value = 0;
        size_t start = reader->at;
        if ((unsigned char)c < 0x20) {
            return Refuse(reader, "a control character in a string");
        } else if (c != '\\') {
            if (!ReadUtf8(reader, &value))
                return false;
        } else {
            reader->at++;
            if (reader->at >= reader->text.size())
                return Refuse(reader, "an unended string");
            // The two strings run in parallel: 'n' is at index 5 of escapes, and index 5 of
            // meanings is the newline.
            const char *escapes = "\"\\/bfnrt", *meanings = "\"\\/\b\f\n\r\t";
            char e = reader->text[reader->at++];
            // strchr would match a NUL with the string's own terminator, so a NUL is kept from it
            // and refused as an unknown escape.
            const char *found = e ? strchr(escapes, e) : nullptr;
            if (found)
                value = (unsigned char)meanings[found - escapes];
            else if (e != 'u')
                return Refuse(reader, "an unknown escape");
            else if (!ReadHex4(reader, &value))
                return false;
        }
        if (value > 0xFF) {
            reader->at = start;
            return Refuse(reader, "a character that is no byte");
        }
        *bytes += (char)value;
    }
}

bool ReadNumber(Reader *reader, double *number)
{
    const char *start = reader->text.c_str() + reader->at;
    char *end;
    *number = strtod(start, &end);
    // A zero followed by a digit is refused, so 01 fails while 0 and 0.5 pass.
    if (end == start || strchr("+.iInN", *start) || (start[0] == '0' && isdigit(start[1])))
        return Refuse(reader, "a bad number");
    reader->at += (size_t)(end - start);
    return true;
}

bool ReadValue(Reader *reader, JsonValue *value, int depth);

bool ReadList(Reader *reader, JsonValue *value, int depth)
{
    value->kind = JsonValue::kList;
    reader->at++;
    SkipBlanks(reader);
    if (Take(reader, "]"))
        return true;
    for (;;) {
        // The item is added first and filled in place. After a comma a value must follow, so
        // "[1,]" fails in ReadValue at the bracket.
        value->items.emplace_back();
        if (!ReadValue(reader, &value->items.back(), depth + 1))
            return false;
        SkipBlanks(reader);
        if (Take(reader, "]"))
            return true;
        if (!Take(reader, ","))
            return Refuse(reader, "',' or ']' expected");
    }
}

bool ReadObject(Reader *reader, JsonValue *value, int depth)
{
    value->kind = JsonValue::kObject;
    reader->at++;
    SkipBlanks(reader);
    if (Take(reader, "}"))
        return true;
    for (;;) {
        SkipBlanks(reader);
        // Members keep the order of the text, and a repeated name is stored again rather than
        // replacing the first.
        value->members.emplace_back();
        if (reader->at >= reader->text.size() || reader->text[reader->at] != '"')
            return Refuse(reader, "a field name expected");
        if (!ReadString(reader, &value->members.back().first))
            return false;
        SkipBlanks(reader);
        if (!Take(reader, ":"))
            return Refuse(reader, "':' expected");
        if (!ReadValue(reader, &value->members.back().second, depth + 1))
            return false;
        SkipBlanks(reader);
        if (Take(reader, "}"))
            return true;
        if (!Take(reader, ","))
            return Refuse(reader, "',' or '}' expected");
    }
}

bool ReadValue(Reader *reader, JsonValue *value, int depth)
{
    // Deeper than any spec goes: a guard for the stack.
    if (depth > 64)
        return Refuse(reader, "nesting too deep");
    // The outermost value has depth 0 and each list or object adds one, so a value at depth 64 is
    // read and one at 65 refused.
    SkipBlanks(reader);
    if (reader->at >= reader->text.size())
        return Refuse(reader, "a value expected");
    char c = reader->text[reader->at];
    if (c == '{')
        return ReadObject(reader, value, depth);
    if (c == '[')
        return ReadList(reader, value, depth);
    if (c == '"') {
        value->kind = JsonValue::kText;
        return ReadString(reader, &value->text);
    }
    // Only the word itself is matched; in "nullx" the x is left over, and the enclosing list,
    // object or ParseJson refuses it.
    if (Take(reader, "null")) {
        value->kind = JsonValue::kNull;
        return true;
    }
    if (Take(reader, "true")) {
        value->kind = JsonValue::kBool;
        value->truth = true;
        return true;
    }
    if (Take(reader, "false")) {
        value->kind = JsonValue::kBool;
        return true;
    }
    if (c != '-' && !isdigit((unsigned char)c))
        return Refuse(reader, "a value expected");
    value->kind = JsonValue::kNumber;
    return ReadNumber(reader, &value->number);
}

}  // namespace

int ParseJson(const std::string &text, JsonValue *value, std::string *error)
{
    Reader reader = {text, 0, ""};
    *value = JsonValue();
    // The old contents of value are gone by now, and a failure leaves it holding whatever was read
    // up to the error.
    bool ok = ReadValue(&reader, value, 0);
    SkipBlanks(&reader);
    if (ok && reader.at != text.size())
        ok = Refuse(&reader, "text after the value");
    *error = reader.error;
    return ok;
}

std::string JsonText(const std::string &bytes)
{
    std::string out = "\"";
    // The unsigned type matters: a signed char of 0xE9 would be negative and pass for a control
    // character.
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}
