/*
 * Turns a printf format and its arguments into single characters, each handed to the caller's sink
 * and counted. FormatText walks the format, reads flags, width, precision and size in that order
 * into a Directive, then takes the argument and picks a printer. Numbers pass through PutNumber,
 * which makes the digits, to PutField, which does all padding; text and characters go to PutField
 * directly. Arguments are consumed in the order of the directives, those for * before the value.
 */
#include "platform/efi/runtime/formatter.h"

#include <stddef.h>
#include <stdint.h>

namespace {

struct Output {
    FormatSink sink;
    void *context;
    int count;
};

void Put(Output *out, char c)
{
    out->sink(out->context, c);
    out->count++;
}

void PutRepeated(Output *out, char c, int times)
{
    for (int i = 0; i < times; i++)
        Put(out, c);
}

struct Directive {
    bool leftJustify;
    bool zeroPad;
    char sign;  // '+', ' ' or 0: what a non-negative signed number shows
    int width;
    int precision;  // -1: none given
};

// Pads text of length characters (behind prefix) to the directive's width.
void PutField(Output *out, const Directive &directive, const char *prefix, const char *text,
              int length, int leadingZeros)
{
    int prefixLength = 0;
    while (prefix[prefixLength])
        prefixLength++;
    // Negative when the content is wider than the field; the content is then printed whole, as a
    // width never cuts.
    int padding = directive.width - prefixLength - leadingZeros - length;
    if (padding < 0)
        padding = 0;
    if (!directive.leftJustify && !directive.zeroPad)
        PutRepeated(out, ' ', padding);
    for (int i = 0; i < prefixLength; i++)
        Put(out, prefix[i]);
    // Padding zeros go behind the prefix, blanks before it: -42 with %06d has padding 6 - 1 - 2 =
    // 3 and prints -00042.
    if (!directive.leftJustify && directive.zeroPad)
        PutRepeated(out, '0', padding);
    PutRepeated(out, '0', leadingZeros);
    for (int i = 0; i < length; i++)
        Put(out, text[i]);
    if (directive.leftJustify)
        PutRepeated(out, ' ', padding);
}

void PutNumber(Output *out, Directive directive, unsigned long long value, bool negative,
               unsigned base, bool upper, const char *basePrefix)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The longest number is a 64-bit value in octal, 22 digits.
    char text[24];
    int length = 0;
    char reversed[24];
    // A precision of 0 prints nothing for the value 0, as C does.
    if (value != 0 || directive.precision != 0) {
        // Digits come out lowest first, hence the reversal below. Testing at the end gives the
        // value 0 its one digit.
        do {
            reversed[length++] = digits[value % base];
            value /= base;
        } while (value != 0);
    }
    for (int i = 0; i < length; i++)
        text[i] = reversed[length - 1 - i];

    int leadingZeros = 0;
    // A precision sets the least number of digits and turns zero padding off: 42 with %08.5d gets
    // 5 - 2 = 3 leading zeros and 3 blanks in front.
    if (directive.precision >= 0) {
        if (directive.precision > length)
            leadingZeros = directive.precision - length;
        directive.zeroPad = false;
    }
    // Room for a sign, the two characters of 0x and the terminating zero PutField looks for.
    char prefix[4] = {0};
    int prefixLength = 0;
    if (negative)
        prefix[prefixLength++] = '-';
    else if (directive.sign)
        prefix[prefixLength++] = directive.sign;
    for (int i = 0; basePrefix[i]; i++)
        prefix[prefixLength++] = basePrefix[i];
    PutField(out, directive, prefix, text, length, leadingZeros);
}

enum Size { kSizeChar, kSizeShort, kSizeInt, kSizeLong, kSizeLongLong, kSizeSize };

// Types shorter than int arrive promoted to int, so they are taken as int and then cut: 200 with
// %hhd gives -56. The pointer lets the caller's list advance.
long long TakeSigned(va_list *args, Size size)
{
    switch (size) {
    case kSizeChar:
        return (signed char)va_arg(*args, int);
    case kSizeShort:
        return (short)va_arg(*args, int);
    case kSizeLong:
        return va_arg(*args, long);
    case kSizeLongLong:
        return va_arg(*args, long long);
    case kSizeSize:
        return (long long)va_arg(*args, size_t);
    default:
        return va_arg(*args, int);
    }
}

// Cuts as TakeSigned does, but without a sign: 300 with %hhu gives 300 - 256 = 44.
unsigned long long TakeUnsigned(va_list *args, Size size)
{
    switch (size) {
    case kSizeChar:
        return (unsigned char)va_arg(*args, unsigned);
    case kSizeShort:
        return (unsigned short)va_arg(*args, unsigned);
    case kSizeLong:
        return va_arg(*args, unsigned long);
    case kSizeLongLong:
        return va_arg(*args, unsigned long long);
    case kSizeSize:
        return va_arg(*args, size_t);
    default:
        return va_arg(*args, unsigned);
    }
}

// Moves *at past the digits. Without digits it returns 0, which serves as no width and, after a
// bare point, as precision 0.
int ReadCount(const char **at)
{
    int value = 0;
    while (**at >= '0' && **at <= '9') {
        value = value * 10 + (**at - '0');
        (*at)++;
    }
    return value;
}

}  // namespace

int FormatText(FormatSink sink, void *context, const char *format, va_list args)
{
    Output out = {sink, context, 0};
    va_list ap;
    // The helpers need a pointer to a va_list. Where that is an array type, a parameter's address
    // has another type, so a local copy is used.
    va_copy(ap, args);
    const char *at = format;
    while (*at) {
        if (*at != '%') {
            Put(&out, *at++);
            continue;
        }
        const char *start = at++;
        Directive directive = {false, false, 0, 0, -1};
        // Flags come in any order. They are read before the width so that the 0 in %08d is a flag
        // and the width is 8.
        for (;; at++) {
            if (*at == '-')
                directive.leftJustify = true;
            else if (*at == '0')
                directive.zeroPad = true;
            else if (*at == '+')
                directive.sign = '+';
            else if (*at == ' ') {
                // Plus wins over blank, whichever comes first.
                if (directive.sign != '+')
                    directive.sign = ' ';
            } else
                break;
        }
        if (*at == '*') {
            at++;
            directive.width = va_arg(ap, int);
            if (directive.width < 0) {
                directive.leftJustify = true;
                directive.width = -directive.width;
            }
        } else {
            directive.width = ReadCount(&at);
        }
        if (*at == '.') {
            at++;
            if (*at == '*') {
                at++;
                directive.precision = va_arg(ap, int);
                if (directive.precision < 0)
                    directive.precision = -1;
            } else {
                directive.precision = ReadCount(&at);
            }
        }
        Size size = kSizeInt;
        // The doubled letters are tested first, or the second h would be taken for the conversion.
        if (at[0] == 'h' && at[1] == 'h') {
            size = kSizeChar;
            at += 2;
        } else if (at[0] == 'h') {
            size = kSizeShort;
            at++;
        } else if (at[0] == 'l' && at[1] == 'l') {
            size = kSizeLongLong;
            at += 2;
        } else if (at[0] == 'l') {
            size = kSizeLong;
            at++;
        } else if (at[0] == 'z') {
            size = kSizeSize;
            at++;
        }
        // Done after the width is read, since a negative * width also asks for left justification.
        if (directive.leftJustify)
            directive.zeroPad = false;

        char conversion = *at;
        // At the end of the format at stays on the terminating zero, so that the outer loop stops
        // there.
        if (conversion)
            at++;
        switch (conversion) {
        case 'd':
        case 'i': {
            long long value = TakeSigned(&ap, size);
            // Negating as unsigned also works for the lowest long long, whose magnitude does not
            // fit the signed type.
            unsigned long long magnitude =
                value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value;
            PutNumber(&out, directive, magnitude, value < 0, 10, false, "");
            break;
        }
        case 'u':
            directive.sign = 0;
            PutNumber(&out, directive, TakeUnsigned(&ap, size), false, 10, false, "");
            break;
        case 'x':
        case 'X':
            directive.sign = 0;
            PutNumber(&out, directive, TakeUnsigned(&ap, size), false, 16, conversion == 'X', "");
            break;
        case 'o':
            directive.sign = 0;
            PutNumber(&out, directive, TakeUnsigned(&ap, size), false, 8, false, "");
            break;
        case 'p':
            directive.sign = 0;
            PutNumber(&out, directive, (uintptr_t)va_arg(ap, void *), false, 16, false, "0x");
            break;
        case 'c': {
            char c = (char)va_arg(ap, int);
            directive.zeroPad = false;
            // The length is given as 1, so a zero character is output too.
            PutField(&out, directive, "", &c, 1, 0);
            break;
        }
        case 's': {
            const char *text = va_arg(ap, const char *);
            if (!text)
                text = "(null)";
            int length = 0;
            // A precision caps the length: abcdef with %.3s prints abc.
            while (text[length] && (directive.precision < 0 || length < directive.precision))
                length++;
            directive.zeroPad = false;
            PutField(&out, directive, "", text, length, 0);
            break;
        }
        case '%':
            Put(&out, '%');
            break;
        default:
            // An unknown conversion is shown as written.
            for (const char *c = start; c < at; c++)
                Put(&out, *c);
            break;
        }
    }
    va_end(ap);
    return out.count;
}
