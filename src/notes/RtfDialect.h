#pragma once

#include <QString>
#include <QTextListFormat>

// Facts both directions of the RTF codec agree on.
namespace quorvel::rtf {

// What a run without font or size stands for: the text system's default. Text in it is read
// without an explicit family or size, so it shows in the editor's own default font.
inline const QString kDefaultFamily = QStringLiteral("Helvetica");
inline constexpr double kDefaultPointSize = 12.0;
// A check-list paragraph carries {\*\quorveltaskN} (N = 1 when done) after its list text; the
// list itself is a bulleted one, so other readers show its items as bullets.
inline constexpr char kTaskWord[] = "quorveltask";
// Indentation of one list level, twips.
inline constexpr int kListLevelIndentTwips = 720;
inline constexpr int kTwipsPerPoint = 20;

// Windows-1252 for 0x80..0x9F (0 where the code page has no character); the rest is Latin-1.
inline constexpr char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                             0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

inline char16_t cp1252ToUnicode(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0)
        return kCp1252High[byte - 0x80] ? kCp1252High[byte - 0x80] : 0xFFFD;
    return byte;
}

// The byte for a character in Windows-1252, or -1 when it has none.
inline int unicodeToCp1252(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return c;
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c && c != 0)
            return 0x80 + i;
    return -1;
}

// List marker names of the desktop dialect (\levelmarker) and Word's numbering codes (\levelnfc).
struct ListStyleName {
    QTextListFormat::Style style;
    const char* marker;
    int nfc;
};
inline constexpr ListStyleName kListStyles[] = {
    {QTextListFormat::ListDisc, "disc", 23},
    {QTextListFormat::ListCircle, "circle", 23},
    {QTextListFormat::ListSquare, "square", 23},
    {QTextListFormat::ListDecimal, "decimal", 0},
    {QTextListFormat::ListLowerAlpha, "lower-alpha", 4},
    {QTextListFormat::ListUpperAlpha, "upper-alpha", 3},
    {QTextListFormat::ListLowerRoman, "lower-roman", 2},
    {QTextListFormat::ListUpperRoman, "upper-roman", 1},
};

} // namespace quorvel::rtf
