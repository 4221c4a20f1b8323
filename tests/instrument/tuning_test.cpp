// Microtuning: the log2 behind every ratio, the Scala readers and their refusals, the MIDI
// Tuning Standard's messages, and the instrument playing each tuning, heard by pitch.
#include <math.h>
#include <stdio.h>

#include <cmath>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include "instrument/tuning.h"
#include "tests/instrument/synth.h"
#include "tests/support/signal.h"

namespace {

using namespace synth_test;
using namespace signal_check;
using instrument::KeyTable;

// ---- log2 ----

TEST(Log2, KnownIntervalsInCents) {
    EXPECT_NEAR(1200.0 * instrument::log2Exact(1.5), 701.95500086538741774, 1e-9);  // 3/2
    EXPECT_NEAR(1200.0 * instrument::log2Exact(1.0594630943592953), 100.0, 1e-9);   // 2^(1/12)
    EXPECT_NEAR(1200.0 * instrument::log2Exact(1.25), 386.31371386483481744, 1e-9); // 5/4
    EXPECT_NEAR(1200.0 * instrument::log2Exact(81.0 / 64.0), 407.82000346154967, 1e-9);
    // Values away from zero are held to 1e-15, a few units in the last place. The intervals above
    // are scaled by 1200 to cents, so their looser 1e-9 still pins the logarithm itself to better
    // than 1e-12.
    EXPECT_NEAR(instrument::log2Exact(10.0), 3.3219280948873623479, 1e-15);
    EXPECT_NEAR(instrument::log2Exact(0.7), -0.51457317282975824043, 1e-15);
    // Powers of two are exact, down to the smallest normal and subnormal numbers.
    for (int e = -1074; e <= 1023; ++e) ASSERT_EQ(instrument::log2Exact(ldexp(1.0, e)), e) << e;
}

TEST(Log2, FollowsTheLibraryToAFewUnitsAndNeverTurnsBack) {
    // Within 4e-16 of the library's (relative, or absolute near 1) over twenty octaves.
    for (double x = 1.0 / 1024.0; x < 1024.0; x *= 1.0007) {
        // The factor 1.0007 moves x by about a thousandth of an octave, so the twenty octaves get
        // nearly twenty thousand points. It is not a power of two, so the points do not settle on
        // the same few mantissas in each octave.
        const double ours = instrument::log2Exact(x), theirs = log2(x);
        ASSERT_NEAR(ours, theirs, 4e-16 * std::max(1.0, fabs(theirs))) << x;
    }
    // Monotone: across the seams (1, sqrt(1/2), powers of two) one step of x at a time,
    // and over a fine sweep.
    for (double seam : {1.0, 0.70710678118654752440, 1.41421356237309504880, 2.0, 0.5, 3.0}) {
        double x = seam;
        // Walking 2000 doubles down and then 4000 up puts the seam in the middle of the climb, so
        // neighbouring values on both sides of it and across it are compared. Every seam lies
        // between 0 and 10, the two targets nextafter moves towards.
        for (int i = 0; i < 2000; ++i) x = nextafter(x, 0.0);
        double previous = instrument::log2Exact(x);
        for (int i = 0; i < 4000; ++i) {
            x = nextafter(x, 10.0);
            const double y = instrument::log2Exact(x);
            // Equality is allowed because neighbouring inputs may round to the same logarithm;
            // only a step backwards fails. A dip here would let a slightly higher ratio come out
            // as a lower pitch.
            ASSERT_GE(y, previous) << "at " << x;
            previous = y;
        }
    }
    double previous = instrument::log2Exact(0.25);
    // Dividing the step by 7 keeps it from being a power of two, so the sweep lands on uneven
    // mantissas. It takes about 1.7 million steps from 0.25 to 4, across four octaves.
    for (double x = 0.25; x < 4.0; x += 1.0 / 65536.0 / 7.0) {
        const double y = instrument::log2Exact(x);
        ASSERT_GE(y, previous) << "at " << x;
        previous = y;
    }
}

// ---- the readers ----

instrument::Scale scale(const std::string& text) {
    // A refusal is recorded with EXPECT, which does not stop the test, so the caller still gets a
    // Scale back. Callers that index cents should check its size first, as the test below does
    // with ASSERT_EQ.
    instrument::Scale s;
    std::string error;
    EXPECT_TRUE(instrument::parseScale(text, "s.scl", s, error)) << error;
    return s;
}

TEST(Scala, ReadsCentsRatiosCommentsAndTrailingText) {
    // The text mixes what real files contain: Windows line ends, blanks around the count, words
    // after a pitch, a ratio with spaces, a negative cents value and a last line with no line end.
    // The blank line counts as the description because it is the first line that is not a comment.
    const instrument::Scale s = scale(
        "! a comment\r\n"
        "! another\r\n"
        "\r\n" // an empty description
        "  6 \r\n"
        "!\r\n"
        " 100.0 cents\r\n"
        "\t3/2 a fifth\r\n"
        "-5.5\r\n"
        "7 / 4\r\n"
        "5\r\n"
        "2/1");
    EXPECT_EQ(s.description, "");
    ASSERT_EQ(s.cents.size(), 6u);
    EXPECT_EQ(s.cents[0], 100.0);
    EXPECT_NEAR(s.cents[1], 701.95500086538741774, 1e-9);
    EXPECT_EQ(s.cents[2], -5.5);
    EXPECT_NEAR(s.cents[3], 968.82590646912206, 1e-9); // 7/4
    // A number without a point is read as a ratio, so 5 means 5/1, 1200 * log2(5) = 2786.3 cents,
    // and not 5 cents.
    EXPECT_NEAR(s.cents[4], 2786.3137138648348, 1e-9); // 5 is 5/1
    EXPECT_EQ(s.cents[5], 1200.0);
    // A count of 0 is valid and leaves cents empty, since the 1/1 is implied and never listed. The
    // next line shows that blank lines after the last pitch are ignored, while a blank line where
    // a pitch is due is refused (blank_pitch below).
    EXPECT_EQ(scale("Nothing but the 1/1\n0\n").cents.size(), 0u);
    EXPECT_EQ(scale("a description\n1\n1200.\n\n\n").description, "a description");
    // The decimal point is the file's, whatever the locale; a number of many digits is read
    // as the nearest double.
    EXPECT_EQ(scale("x\n1\n701.955000865387\n").cents[0], 701.955000865387);
    EXPECT_EQ(scale("x\n1\n.5\n").cents[0], 0.5);
}

// One refused text and the exact message it must give. Both readers' lists use it, and name also
// becomes part of the test's name, so it has to be unique within its list and hold only letters,
// digits and underscores.
struct BadFile {
    const char* name;
    const char* text;
    const char* error; // after "FILE: "
};

// GoogleTest finds this by argument type and prints the case's name in its reports. Without it the
// struct would be shown as raw bytes.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

// Messages quote the offending line with its surrounding blanks removed, so a line of two spaces
// appears as "". Line numbers count from 1 over the whole file, comments included; a file that
// ends too early is reported without a line number.
const BadFile kBadScales[] = {
    {"empty", "", "no description line (the file is empty or only comments)"},
    {"only_comments", "! one\n! two\n", "no description line (the file is empty or only comments)"},
    {"no_count", "a scale\n", "ends before the number of notes"},
    {"count_not_a_number", "a scale\ntwelve\n", "line 2: \"twelve\" is not a number of notes (a whole number from 0 to 65536)"},
    {"count_with_text", "a scale\n12 notes\n", "line 2: \"12 notes\" is not a number of notes (a whole number from 0 to 65536)"},
    {"count_negative", "a scale\n-1\n", "line 2: \"-1\" is not a number of notes (a whole number from 0 to 65536)"},
    {"count_blank", "a scale\n\n1\n", "line 2: \"\" is not a number of notes (a whole number from 0 to 65536)"},
    {"too_few", "a scale\n3\n100.0\n! c\n200.0\n", "ends after 2 of its 3 pitch values"},
    {"too_many", "a scale\n1\n100.0\n200.0\n", "line 4: more pitch values than the 1 of line 2"},
    {"not_a_pitch", "a scale\n2\n100.0\nfifth\n", "line 4: \"fifth\" is not a pitch (cents with a '.', or a ratio)"},
    {"blank_pitch", "a scale\n2\n100.0\n  \n", "line 4: \"\" is not a pitch (cents with a '.', or a ratio)"},
    {"negative_ratio", "a scale\n1\n-3/2\n", "line 3: a negative ratio: \"-3/2\""},
    {"zero_ratio", "a scale\n1\n0/1\n", "line 3: a ratio with a zero: \"0/1\""},
    {"zero_denominator", "a scale\n1\n3/0\n", "line 3: a ratio with a zero: \"3/0\""},
    {"no_denominator", "a scale\n1\n3/\n", "line 3: a ratio without its denominator: \"3/\""},
    {"huge_ratio", "a scale\n1\n1234567890123456789/2\n", "line 3: a number too large for a ratio: \"1234567890123456789/2\""},
    {"huge_cents", "a scale\n1\n1234567890123456.0\n", "line 3: a number too large for cents: \"1234567890123456.0\""},
    {"just_a_point", "a scale\n1\n.\n", "line 3: \".\" is not a pitch (cents with a '.', or a ratio)"},
};

class BadScale : public testing::TestWithParam<BadFile> {};

TEST_P(BadScale, IsRefusedWithItsLineAndLeavesTheScale) {
    instrument::Scale s;
    // A value placed beforehand shows whether the reader wrote to its output before finding the
    // error. A refused file must leave the caller's scale as it was.
    s.description = "before";
    std::string error;
    EXPECT_FALSE(instrument::parseScale(GetParam().text, "s.scl", s, error));
    EXPECT_EQ(error, std::string("s.scl: ") + GetParam().error);
    EXPECT_EQ(s.description, "before");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadScale, testing::ValuesIn(kBadScales),
                         [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// A mapping's header: size, first, last, middle, reference, frequency, formal octave.
std::string kbm(const std::string& header, const std::string& mapping = "") {
    return "! a keyboard mapping\n" + header + mapping;
}

const BadFile kBadMaps[] = {
    {"empty", "", "ends before the size of the map"},
    {"cut_after_the_middle", "12\n0\n127\n60\n", "ends before the reference note"},
    {"no_frequency", "12\n0\n127\n60\n69\n", "ends before the reference frequency"},
    {"no_octave", "12\n0\n127\n60\n69\n440.0\n", "ends before the formal octave"},
    {"size_not_a_number", "twelve\n", "line 2: the size of the map \"twelve\" is not a whole number from 0 to 1024"},
    {"size_too_large", "1025\n", "line 2: the size of the map \"1025\" is not a whole number from 0 to 1024"},
    {"first_too_high", "12\n128\n", "line 3: the first note \"128\" is not a key from 0 to 127"},
    {"last_below_first", "12\n60\n59\n", "line 4: the last note 59 is below the first note 60"},
    {"middle_negative", "12\n0\n127\n-1\n", "line 5: the middle note \"-1\" is not a key from 0 to 127"},
    {"frequency_zero", "12\n0\n127\n60\n69\n0.0\n12\n", "line 7: the reference frequency \"0.0\" is not a number of hertz above 0"},
    {"frequency_negative", "12\n0\n127\n60\n69\n-440\n12\n", "line 7: the reference frequency \"-440\" is not a number of hertz above 0"},
    {"frequency_with_text", "12\n0\n127\n60\n69\n440 Hz\n12\n", "line 7: the reference frequency \"440 Hz\" is not a number of hertz above 0"},
    {"octave_not_a_degree", "12\n0\n127\n60\n69\n440\n-12\n", "line 8: the formal octave \"-12\" is not a scale degree (a whole number from 0)"},
    {"entry_not_a_degree", "3\n0\n127\n60\n60\n440\n3\n0\ny\n", "line 10: the mapping's entry \"y\" is neither a scale degree nor x"},
    {"too_many_entries", "2\n0\n127\n60\n60\n440\n2\n0\n1\n2\n", "line 11: more entries than the map's size of 2"},
    {"entries_of_a_linear_map", "0\n0\n127\n60\n60\n440\n0\n0\n", "line 9: more entries than the map's size of 0"},
    {"blank_inside", "3\n0\n127\n60\n60\n440\n3\n0\n\n2\n", "line 10: a blank line inside the mapping"},
};

class BadMap : public testing::TestWithParam<BadFile> {};

TEST_P(BadMap, IsRefusedWithItsLine) {
    instrument::KeyboardMap m;
    // 33 is a marker that none of the refused texts contains as a middle note, so finding it
    // afterwards shows that the map was not partly filled in. Some cases fail only after a valid
    // middle note of 60 has been read.
    m.middle = 33;
    std::string error;
    EXPECT_FALSE(instrument::parseKeyboardMap(kbm(GetParam().text), "k.kbm", m, error));
    EXPECT_EQ(error, std::string("k.kbm: ") + GetParam().error);
    EXPECT_EQ(m.middle, 33);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadMap, testing::ValuesIn(kBadMaps),
                         [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

constexpr const char* k12 = "12-tone equal temperament\n12\n100.0\n200.0\n300.0\n400.0\n500.0\n600.0\n700.0\n800.0\n900.0\n1000.0\n1100.0\n2/1\n";
// Only the 2/1 matches equal temperament here. The fifth 3/2 is 702.0 cents and the third 81/64 is
// 407.8, which is what the listening tests further down tell apart from 700 and 400.
constexpr const char* kPythagorean =
    "Pythagorean, on C\n12\n2187/2048\n9/8\n32/27\n81/64\n4/3\n729/512\n3/2\n6561/4096\n27/16\n16/9\n243/128\n2/1\n";

std::string centsLine(double cents) {
    char line[64];
    // The fixed format keeps a decimal point even for whole values: 100 becomes 100.000000000000.
    // Without the point the reader would take the number as a ratio, 100/1.
    snprintf(line, sizeof line, "%.12f\n", cents);
    return line;
}

std::string edo(int n) {
    std::string text = std::to_string(n) + "-tone equal division of the octave\n" + std::to_string(n) + "\n";
    // Steps 1 to n - 1 are written in cents and the last pitch as the exact ratio 2/1, so the
    // period carries no rounding. For n = 19 that is 18 lines of cents, the first 63.157894736842,
    // and then the octave.
    for (int i = 1; i < n; ++i) text += centsLine(1200.0 * i / n);
    return text + "2/1\n";
}

// Runs the same three stages as loading from files, but from text: read the scale, read the map if
// there is one, build the table. With no map text, the map keeps its default values, which the
// tests below show to put the 1/1 on key 60 at its equal-tempered pitch.
KeyTable table(const std::string& scl, const std::string& map_text = "") {
    instrument::Scale s;
    instrument::KeyboardMap m;
    std::string error;
    EXPECT_TRUE(instrument::parseScale(scl, "s.scl", s, error)) << error;
    if (!map_text.empty()) {
        EXPECT_TRUE(instrument::parseKeyboardMap(map_text, "k.kbm", m, error)) << error;
    }
    KeyTable keys = KeyTable::equal();
    EXPECT_TRUE(instrument::buildKeyTable(s, m, "k.kbm", keys, error)) << error;
    return keys;
}

TEST(KeyTables, TwelveToneScaleIsEqualTemperamentToTheBit) {
    const KeyTable equal = KeyTable::equal(), a = table(k12), b = table(k12, kbm("12\n0\n127\n60\n69\n440.0\n12\n", "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n"));
    for (int key = 0; key < 128; ++key) {
        // The table counts semitones from A4, so key 69 is 0 and middle C, key 60, is -9. Exact
        // comparison is meant: these are whole numbers, and the tables built from text must reach
        // them without a rounding error.
        EXPECT_EQ(equal.semitones[key], key - 69.0);
        EXPECT_EQ(a.semitones[key], equal.semitones[key]) << key;
        EXPECT_EQ(b.semitones[key], equal.semitones[key]) << key;
        EXPECT_TRUE(a.mapped[key] && b.mapped[key]);
    }
}

TEST(KeyTables, DegreesRepeatByThePeriodAroundMiddleC) {
    const KeyTable t = table(edo(19));
    // Key 60 holds the 1/1 at -9, and each key is one scale step of 12/19 semitone. Key 79 is 19
    // steps up and so a full period higher, at 3; the keys below 60 check that negative degrees
    // wrap downwards correctly.
    for (int key : {0, 40, 59, 60, 61, 79, 80, 127}) EXPECT_NEAR(t.semitones[key], -9.0 + (key - 60) * 12.0 / 19.0, 1e-12) << key;
    // A period other than the octave: the Bohlen-Pierce scale's 3/1, in 13 steps.
    std::string bp = "Bohlen-Pierce\n13\n";
    // The period is 1200 * log2(3) = 1902 cents, so 13 keys span 19.02 semitones instead of 12.
    // The checks at 73 and 47 are one period above and below middle C, and would fail if the
    // octave were assumed.
    for (int i = 1; i < 13; ++i) bp += centsLine(1200.0 * log2(3.0) * i / 13);
    const KeyTable b = table(bp + "3/1\n");
    EXPECT_NEAR(b.semitones[73] - b.semitones[60], 12.0 * log2(3.0), 1e-9);
    EXPECT_NEAR(b.semitones[47] - b.semitones[60], -12.0 * log2(3.0), 1e-9);
}

TEST(KeyTables, AKeyboardMapPlacesTheReferenceAndSkipsItsHoles) {
    // Linear, 1/1 on A3 (57), A3 itself at 220 Hz: 19-EDO upwards from there.
    const KeyTable linear = table(edo(19), kbm("0\n0\n127\n57\n57\n220.0\n0\n"));
    // Exact, because 220/440 is a power of two: 12 * log2(1/2) is -12 with no rounding. Key 60 is
    // then three steps of 12/19 above it, about -10.11.
    EXPECT_EQ(linear.semitones[57], -12.0);
    EXPECT_NEAR(linear.semitones[60], -12.0 + 3 * 12.0 / 19.0, 1e-12);
    // Seven white keys to a 7-note scale (a whole-tone-ish one), C = 1/1 at 256 Hz; the
    // black keys unmapped, the pattern climbing one period per octave of keys, only keys
    // 48 to 84 mapped.
    const KeyTable white = table("seven\n7\n200.0\n350.0\n500.0\n700.0\n850.0\n1050.0\n1200.0\n",
                                 kbm("12\n48\n84\n60\n60\n256.0\n7\n", "0\nx\n1\nx\n2\n3\nx\n4\nx\n5\nx\n6\n"));
    // 256 Hz lies about 9.38 semitones below A4, a little under the equal-tempered -9. The
    // expected values are offsets from this one, taken from the scale by the map's entry: key 64
    // has entry 2, the 350-cent pitch, so c + 3.5.
    const double c = 12.0 * log2(256.0 / 440.0);
    EXPECT_NEAR(white.semitones[60], c, 1e-12);
    EXPECT_NEAR(white.semitones[62], c + 2.0, 1e-12);
    EXPECT_NEAR(white.semitones[64], c + 3.5, 1e-12);
    EXPECT_NEAR(white.semitones[71], c + 10.5, 1e-12);
    EXPECT_NEAR(white.semitones[72], c + 12.0, 1e-12);
    // Key 50 is ten keys below the middle, which wraps to position 2 of the pattern one period
    // down: -12 + 2 = -10 semitones.
    EXPECT_NEAR(white.semitones[50], c - 10.0, 1e-12);
    // Keys 0, 47 and 127 fall on pattern positions that do carry a degree and are unmapped only
    // because they lie outside 48 to 84. The others fall on an x.
    for (int key : {61, 63, 66, 68, 70, 73, 47, 85, 0, 127}) EXPECT_FALSE(white.mapped[key]) << key;
    // Both ends of the range are included: 48 and 84 themselves are mapped.
    for (int key : {48, 60, 84}) EXPECT_TRUE(white.mapped[key]) << key;
    // Entries left out at the end of the pattern are unmapped.
    const KeyTable short_map = table(k12, kbm("12\n0\n127\n60\n60\n261.6255653\n12\n", "0\n1\n2\n"));
    EXPECT_TRUE(short_map.mapped[62]);
    EXPECT_FALSE(short_map.mapped[63]);
    // The pattern repeats over its stated size of 12, not over the three entries given, so key 72
    // is back at the first entry.
    EXPECT_TRUE(short_map.mapped[72]);
}

TEST(KeyTables, AnUnmappedReferenceIsRefused) {
    instrument::Scale s;
    instrument::KeyboardMap m;
    std::string error;
    ASSERT_TRUE(instrument::parseScale(k12, "s.scl", s, error));
    // Reading succeeds, because the map is well formed. That key 61 falls on an x comes out only
    // when the pattern is laid over the keys, so the refusal is buildKeyTable's, though it still
    // names the file and the line of the reference note.
    ASSERT_TRUE(instrument::parseKeyboardMap(kbm("12\n0\n127\n60\n61\n440.0\n12\n", "0\nx\n2\n"), "k.kbm", m, error));
    KeyTable keys = KeyTable::equal();
    // The equal table has -66 here; 1.5 is a marker that shows a refused build has not written to
    // the caller's table.
    keys.semitones[3] = 1.5;
    EXPECT_FALSE(instrument::buildKeyTable(s, m, "k.kbm", keys, error));
    EXPECT_EQ(error, "k.kbm: line 6: the reference note 61 is unmapped");
    EXPECT_EQ(keys.semitones[3], 1.5);
}

// The same bits from every build (x86, x64, arm64; the instrument's float rules): a
// digest of log2 over a sweep and of two tables read from text. The figure is what every
// build computes; a build that differs in one bit of one value fails here.
uint64_t fold(uint64_t digest, double x) {
    uint64_t bits = 0;
    // Copying the bytes reads the double's bit pattern without breaking the aliasing rules.
    // Comparing bits is stricter than comparing values: 0.0 and -0.0 would give different digests.
    memcpy(&bits, &x, sizeof bits);
    // Both steps can be undone (xor, and multiplying by an odd number modulo 2^64), so two runs
    // that differ in a single value end with different digests. The multiplication also makes the
    // order of the values count.
    return (digest ^ bits) * 0x100000001B3ull;
}

TEST(KeyTables, LogAndTablesGiveTheSameBitsOnEveryBuild) {
    uint64_t digest = 0xCBF29CE484222325ull;
    for (double x = 1e-6; x < 1e6; x *= 1.001) digest = fold(digest, instrument::log2Exact(x));
    // Chosen to involve inexact logarithms: 31 steps from rounded cents, and ratios with a
    // reference of 441.3 Hz on a key other than the middle one.
    const KeyTable a = table(edo(31)), b = table("just\n4\n5/4\n3/2\n15/8\n2/1\n", "! a\n0\n0\n127\n57\n69\n441.3\n0\n");
    for (int key = 0; key < 128; ++key) digest = fold(fold(digest, a.semitones[key]), b.semitones[key]);
    // The figure depends on every input above: the sweep's start, end and factor, the two texts
    // and the order of folding. A change to any of them calls for a new figure, which then has to
    // agree on all builds.
    EXPECT_EQ(digest, 14426778029721558164ull);
}

// Mangled files (bytes changed, cut, doubled, seeded): each is taken with every pitch
// finite, or refused with a reason that names the file; the table is left alone then.
TEST(KeyTables, MangledFilesAreTakenWholeOrRefusedByName) {
    const std::string scales[] = {k12, kPythagorean, edo(19)};
    const std::string maps[] = {"", kbm("12\n48\n84\n60\n69\n440.0\n12\n", "0\nx\n2\nx\n4\n5\nx\n7\nx\n9\nx\n11\n")};
    const char alphabet[] = "0123456789./-+ x!\n\r\t";
    uint32_t state = 1;
    // A small congruential generator with a fixed start, so each run mangles the same files and a
    // failure can be repeated. The low bits of such a generator repeat after short cycles, so the
    // lowest eight are dropped before taking the remainder. n must not be 0.
    auto next = [&state](uint32_t n) { state = state * 1664525u + 1013904223u; return (state >> 8) % n; };
    int taken = 0, refused = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string scl = scales[next(3)], map = maps[next(2)];
        // The condition groups as (map.empty() || next(2)) ? scl : map. Without a map the scale is
        // mangled; with one, either text may be. The reference makes the edits below change scl or
        // map itself.
        std::string& text = map.empty() || next(2) ? scl : map;
        for (int edits = 1 + static_cast<int>(next(3)); edits > 0; --edits) {
            // The position may equal the text's size, which erase, insert and substr accept as the
            // end. Only overwriting a byte needs an existing one, hence the check in the first
            // case. An emptied text still works, as the remainder is then taken by 1.
            const size_t at = next(static_cast<uint32_t>(text.size() + 1));
            switch (next(3)) {
            case 0:
                // The 1 taken off leaves out the array's closing null, so only the listed
                // characters are written.
                if (at < text.size()) text[at] = alphabet[next(sizeof alphabet - 1)];
                break;
            case 1: text.erase(at, next(8)); break;
            default: text.insert(at, text.substr(at, next(8))); break;
            }
        }
        instrument::Scale s;
        instrument::KeyboardMap m;
        KeyTable keys = KeyTable::equal();
        // Marks the table; the equal value for key 0 is -69. If the files are refused at any of
        // the three stages, the mark must still be there.
        keys.semitones[0] = 7.0;
        std::string error;
        // The stages stop at the first failure, so error holds the reason of the stage that
        // refused. A message from the scale reader starts with s.scl, one from the map reader or
        // the table builder with k.kbm.
        const bool ok = instrument::parseScale(scl, "s.scl", s, error) &&
                        (map.empty() || instrument::parseKeyboardMap(map, "k.kbm", m, error)) &&
                        instrument::buildKeyTable(s, m, "k.kbm", keys, error);
        if (ok) {
            ++taken;
            for (int key = 0; key < 128; ++key) ASSERT_TRUE(std::isfinite(keys.semitones[key])) << scl << map;
        } else {
            ++refused;
            // rfind with position 0 can match only at the very start, so this tests for a prefix.
            ASSERT_TRUE(error.rfind("s.scl: ", 0) == 0 || error.rfind("k.kbm: ", 0) == 0) << error;
            ASSERT_EQ(error.find('\n'), std::string::npos) << error;
            ASSERT_EQ(keys.semitones[0], 7.0);
        }
    }
    // Guards the test itself: if the mangling became so harsh or so mild that nearly all 4000
    // files went one way, the checks of the other branch would hardly run.
    EXPECT_GT(taken, 400);
    EXPECT_GT(refused, 400);
}

// ---- the MIDI Tuning Standard ----

using Bytes = std::vector<uint8_t>;

Bytes singleNote(std::initializer_list<std::array<int, 4>> changes, int device = 0x7F) {
    // The header of a real-time single-note change: device (0x7F addresses all), tuning standard,
    // single-note change, tuning program 0, and the number of changes. Each change is then four
    // bytes: the key, the semitone to play, and a 14-bit fraction with its high seven bits first.
    Bytes m = {0xF0, 0x7F, static_cast<uint8_t>(device), 0x08, 0x02, 0x00, static_cast<uint8_t>(changes.size())};
    for (const auto& c : changes)
        for (int b : c) m.push_back(static_cast<uint8_t>(b));
    m.push_back(0xF7);
    return m;
}

// Scale/octave tuning for all sixteen channels, cents for C to B.
Bytes scaleOctave(const std::array<double, 12>& cents, bool two_bytes, bool realtime = true, int device = 0x7F) {
    // The three bytes before the values are the channel mask: two bits for channels 15 and 16,
    // seven for 8 to 14 and seven for 1 to 7, all set here. The values therefore begin at index 8,
    // which the tests rely on when they overwrite bytes.
    Bytes m = {0xF0, static_cast<uint8_t>(realtime ? 0x7F : 0x7E), static_cast<uint8_t>(device), 0x08,
               static_cast<uint8_t>(two_bytes ? 0x09 : 0x08), 0x03, 0x7F, 0x7F};
    for (double c : cents) {
        if (two_bytes) {
            // 14 bits centred on 8192, where 8192 steps make 100 cents. For 30 cents, 8192 +
            // 2457.6 rounds to 10650, sent as 83 and 26. Exactly +100 would need 16384, which does
            // not fit in two 7-bit bytes, so callers must stay below it.
            const int v = static_cast<int>(lround(8192 + c * 8192.0 / 100.0));
            m.push_back(static_cast<uint8_t>(v >> 7));
            m.push_back(static_cast<uint8_t>(v & 0x7F));
        } else {
            // One byte holds whole cents centred on 64, so -14 is sent as 50. Values must lie from
            // -64 to 63, and fractions are rounded away.
            m.push_back(static_cast<uint8_t>(lround(64 + c)));
        }
    }
    m.push_back(0xF7);
    return m;
}

bool applyMessage(const Bytes& m, KeyTable& keys) { return instrument::applyTuningMessage(m.data(), static_cast<int>(m.size()), keys); }

TEST(TuningMessages, SingleNoteChangesRetuneTheirKeysOnly) {
    KeyTable keys = KeyTable::equal();
    // Key 57 to 57 and a half semitones; key 100 to 60 exactly; key 60 "no change".
    EXPECT_TRUE(applyMessage(singleNote({{57, 57, 0x40, 0x00}, {100, 60, 0, 0}, {60, 0x7F, 0x7F, 0x7F}}, 0x05), keys));
    const KeyTable equal = KeyTable::equal();
    for (int key = 0; key < 128; ++key) {
        // 0x40 0x00 is 64 * 128 = 8192 of 16384 steps, half a semitone, so key 57 sounds at 57.5 -
        // 69 = -11.5. Key 100 is sent to semitone 60, which is -9. The message names device 5
        // instead of all devices and is still obeyed.
        const double expected = key == 57    ? -11.5
                                : key == 100 ? -9.0
                                             : equal.semitones[key];
        EXPECT_EQ(keys.semitones[key], expected) << key;
    }
    // The finest step: 1/16384 of a semitone (0.0061 cents).
    EXPECT_TRUE(applyMessage(singleNote({{69, 69, 0, 1}}), keys));
    EXPECT_EQ(keys.semitones[69], 1.0 / 16384.0);
}

TEST(TuningMessages, ScaleOctaveFormsMoveEveryKeyOfAPitchClass) {
    for (bool two : {false, true}) {
        for (bool realtime : {true, false}) {
            KeyTable keys = KeyTable::equal();
            EXPECT_TRUE(applyMessage(scaleOctave({30, 0, 0, 0, -14, 0, 0, 0, 0, -50, 0, 0}, two, realtime), keys));
            for (int key = 0; key < 128; ++key) {
                const double cents = key % 12 == 0   ? 30
                                     : key % 12 == 4 ? -14
                                     : key % 12 == 9 ? -50
                                                     : 0;
                // The two-byte form is in 8192ths of a semitone: 30 cents is 2458/8192.
                EXPECT_NEAR(keys.semitones[key], key - 69 + cents / 100.0, two ? 0.5 / 8192.0 : 1e-12) << key;
            }
        }
    }
    // Their ends: -64 and +63 cents in one byte, -100 and +99.988 in two.
    KeyTable keys = KeyTable::equal();
    Bytes m = scaleOctave({}, false);
    // Index 8 is C and index 9 is C sharp. A byte of 0 means -64 cents and 127 means +63, giving
    // -9 - 0.64 and -8 + 0.63 for keys 60 and 61.
    m[8] = 0;
    m[9] = 127;
    EXPECT_TRUE(applyMessage(m, keys));
    EXPECT_EQ(keys.semitones[60], -9.64);
    EXPECT_EQ(keys.semitones[61], -8.0 + 0.63);
    m = scaleOctave({}, true);
    m[8] = m[9] = 0;
    m[10] = m[11] = 0x7F;
    EXPECT_TRUE(applyMessage(m, keys));
    // The table still held -9.64 for this key from the message before. Landing on -10.0 shows that
    // the offsets are taken from equal temperament and replace the old tuning instead of adding to
    // it.
    EXPECT_EQ(keys.semitones[60], -10.0);
    EXPECT_EQ(keys.semitones[61], -8.0 + 8191.0 / 8192.0);
    // A scale/octave message maps a key left out by a file.
    keys.mapped[62] = false;
    EXPECT_TRUE(applyMessage(scaleOctave({}, false), keys));
    EXPECT_TRUE(keys.mapped[62]);
}

struct BadMessage {
    const char* name;
    Bytes bytes;
};

void PrintTo(const BadMessage& c, std::ostream* os) { *os << c.name; }

// Takes the message by value, so the edit is made on a copy and the shared good message stays as
// it was. at must be a valid index. without() works the same way.
Bytes with(Bytes m, size_t at, uint8_t value) {
    m[at] = value;
    return m;
}
Bytes without(Bytes m, size_t at) {
    m.erase(m.begin() + static_cast<long>(at));
    return m;
}

// These two must stay above kBadMessages. Globals in one source file are initialised in the order
// they are written, so a table placed before them would be built from empty vectors.
const Bytes kGoodSingle = singleNote({{57, 57, 0x40, 0x00}, {58, 58, 0x40, 0x00}});
const Bytes kGoodOctave = scaleOctave({30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, false);

// Each case spoils one property of a good message. kGoodSingle is 16 bytes: seven of header, two
// changes of four, and the closing F7. A count of 3 asks for twelve bytes of changes and a count
// of 1 leaves four over, so the count has to match the length exactly.
const BadMessage kBadMessages[] = {
    {"no_end", without(kGoodSingle, kGoodSingle.size() - 1)},
    {"single_count_too_high", with(kGoodSingle, 6, 3)},
    {"single_count_too_low", with(kGoodSingle, 6, 1)},
    {"single_cut_inside_a_change", without(kGoodSingle, 10)},
    {"single_non_realtime", with(kGoodSingle, 1, 0x7E)},
    {"data_byte_out_of_range", with(kGoodSingle, 9, 0x80)},
    {"an_f7_inside", with(kGoodSingle, 8, 0xF7)},
    {"not_universal", with(kGoodSingle, 1, 0x41)},
    {"not_tuning", with(kGoodSingle, 3, 0x09)},
    {"bulk_dump_request", with(kGoodSingle, 4, 0x00)},
    {"octave_one_byte_short", without(kGoodOctave, 10)},
    {"octave_reserved_channel_bits", with(kGoodOctave, 5, 0x04)},
    {"octave_no_channel", with(with(with(kGoodOctave, 5, 0), 6, 0), 7, 0)},
    {"octave_two_byte_form_with_one_byte_values", with(kGoodOctave, 4, 0x09)},
    {"just_f0_f7", {0xF0, 0xF7}},
    {"note_on_bytes", {0x90, 60, 100}},
};

class BadTuningMessage : public testing::TestWithParam<BadMessage> {};

TEST_P(BadTuningMessage, ChangesNothing) {
    KeyTable keys = KeyTable::equal();
    // An accepted scale/octave message maps every key again, so a key left unmapped beforehand
    // shows whether a refused one touched the mapping as well as the pitches.
    keys.mapped[40] = false;
    EXPECT_FALSE(applyMessage(GetParam().bytes, keys));
    const KeyTable equal = KeyTable::equal();
    for (int key = 0; key < 128; ++key) {
        EXPECT_EQ(keys.semitones[key], equal.semitones[key]) << key;
        EXPECT_EQ(keys.mapped[key], key != 40) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadTuningMessage, testing::ValuesIn(kBadMessages),
                         [](const testing::TestParamInfo<BadMessage>& info) { return std::string(info.param.name); });

// ---- the instrument, heard ----

// A scratch folder for the tuning files of one test.
class Files {
public:
    Files() {
        // mkdtemp writes the folder's real name over the X's, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/varlo-tuning-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "no scratch folder";
        m_dir = pattern;
    }
    // Deletes the folder with everything in it, so a Files object has to outlive each load that
    // uses one of its paths.
    ~Files() {
        const int ignored = system(("rm -rf '" + m_dir + "'").c_str());
        (void)ignored;
    }
    std::string write(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned. Binary mode keeps the line ends as written in the text.
        std::ofstream(m_dir + "/" + name, std::ios::binary) << text;
        return m_dir + "/" + name;
    }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
};

Event sysex(uint32_t frame, const Bytes& bytes) {
    Event e{frame, 0, {0, 0, 0}};
    // The event only points at the bytes and does not own them. The caller's Bytes must stay alive
    // and unchanged until render has returned, which is why the tests keep their messages in named
    // variables.
    e.sysex = bytes.data();
    e.sysex_size = static_cast<uint32_t>(bytes.size());
    return e;
}

constexpr double kFrom = 0.5, kTo = 1.2; // the held note's stretch that is measured

double measured(const Stereo& o, double rate) {
    // The window is counted from the start of the recording, so o must hold at least kTo seconds
    // with the note begun at frame 0.
    return fundamental(o.left, static_cast<size_t>(kFrom * rate), static_cast<size_t>(kTo * rate), rate);
}

// The pitch the untuned instrument plays for `key` bent by `cents`: the reference each
// tuned pitch is held to. The same string at the same "pitch" sounds the same, so the two
// measurements agree far closer than either does with the nominal frequency.
double bentPitch(int key, double cents) {
    Synth s;
    // The range is set to exactly the wanted distance and the wheel is then pushed to one end, so
    // no intermediate wheel position has to be worked out. For -36.8 cents the range is 0.368
    // semitone with the wheel at 0; for 0 cents the range is 0 and the wheel has no effect.
    s->set(instrument::CTL_BEND_RANGE, static_cast<float>(fabs(cents) / 100.0));
    const Stereo& o = s.render(s.seconds(kTo), {bend(0, cents >= 0 ? 16383 : 0), note(0, key)});
    return measured(o, s.rate());
}

double cents(double f, double reference) { return 1200.0 * log2(f / reference); }

constexpr double kCents = 0.5; // a tuned key against its bent reference

// The Synth with a tuning loaded (and checked), playing `key`.
double tunedPitch(const std::string& scl, const std::string& kbm_path, int key) {
    Synth s;
    std::string error;
    EXPECT_TRUE(s->loadTuning(scl, kbm_path, error)) << error;
    const Stereo& o = s.render(s.seconds(kTo), {note(0, key)});
    return measured(o, s.rate());
}

TEST(Tuning, ATwelveToneScalePlaysTheDefaultsBits) {
    Files files;
    const std::vector<Event> phrase = {note(0, 57), note(4800, 64, 80), off(24000, 57), note(30000, 69, 120), off(40000, 64)};
    Synth plain, tuned;
    std::string error;
    ASSERT_TRUE(tuned->loadTuning(files.write("12.scl", k12), "", error)) << error;
    EXPECT_EQ(tuned.render(48000, phrase).left, plain.render(48000, phrase).left);
    EXPECT_EQ(tuned.played.right, plain.played.right);
    // Back to equal temperament from another tuning: the same bits again.
    Synth back, fresh;
    ASSERT_TRUE(back->loadTuning(files.write("19.scl", edo(19)), "", error)) << error;
    // The other tuning is loaded and run for 256 frames before it is dropped. fresh renders the
    // same 256 frames, so both instruments have played equally long when the phrase starts and can
    // be compared sample by sample.
    back.render(256);
    back->resetTuning();
    fresh.render(256);
    EXPECT_EQ(back.render(48000, phrase).left, fresh.render(48000, phrase).left);
}

TEST(Tuning, NineteenToneAndPythagoreanKeysSoundAtTheirPitches) {
    Files files;
    const std::string nineteen = files.write("19.scl", edo(19)), pythagorean = files.write("p.scl", kPythagorean);
    struct Case {
        const std::string* scl;
        int key;
        double cents_from_a4;
    };
    const Case cases[] = {
        {&nineteen, 61, -900.0 + 1200.0 / 19.0},                 // one step above middle C: 63.2 cents, not 100
        {&nineteen, 67, -900.0 + 7 * 1200.0 / 19.0},             // 442.1 cents above C
        {&nineteen, 52, -900.0 - 8 * 1200.0 / 19.0},             // below the 1/1
        {&pythagorean, 64, -900.0 + 1200.0 * log2(81.0 / 64.0)}, // the ditone: 7.8 cents above E
        {&pythagorean, 69, -900.0 + 1200.0 * log2(27.0 / 16.0)}, // A at 27/16 of C: 5.9 cents above 440 Hz
    };
    for (const Case& c : cases) {
        const double tuned = tunedPitch(*c.scl, "", c.key);
        // The bend is what remains after the key's own equal-tempered offset. For key 61 in 19
        // steps: -836.8 - (-800) = -36.8 cents.
        const double reference = bentPitch(c.key, c.cents_from_a4 - (c.key - 69) * 100.0);
        EXPECT_NEAR(cents(tuned, reference), 0.0, kCents) << "key " << c.key;
        // A second check against the formula, in case the tuned note and the bent one were wrong
        // together. One percent is about 17 cents: enough to catch key 61 played in twelve-tone
        // (37 cents off), too coarse for the 7.8 cents of the Pythagorean third, which the
        // comparison below the loop covers.
        EXPECT_NEAR(tuned / (440.0 * pow(2.0, c.cents_from_a4 / 1200.0)), 1.0, 0.01) << "key " << c.key;
    }
    // The Pythagorean E is measurably apart from the equal-tempered one.
    Synth plain;
    const double equal_e = measured(plain.render(plain.seconds(kTo), {note(0, 64)}), plain.rate());
    EXPECT_GT(cents(tunedPitch(pythagorean, "", 64), equal_e), 5.0);
}

TEST(Tuning, AKeyboardMapSetsTheReferenceAndTheMiddleAndLeavesHolesSilent) {
    Files files;
    const std::string twelve = files.write("12.scl", k12), nineteen = files.write("19.scl", edo(19));
    // A4 at 432 Hz.
    const std::string a432 = files.write("432.kbm", kbm("0\n0\n127\n60\n69\n432.0\n0\n"));
    for (int key : {57, 69, 76}) {
        // 432 Hz is 31.8 cents below 440, and moving the reference shifts the whole keyboard by
        // that amount, so keys on either side of A4 are held to the same bend.
        EXPECT_NEAR(cents(tunedPitch(twelve, a432, key), bentPitch(key, 1200.0 * log2(432.0 / 440.0))), 0.0, kCents) << key;
    }
    // 19-EDO from A3 = 220 Hz up: key 60 is three steps above it.
    const std::string a3 = files.write("a3.kbm", kbm("0\n0\n127\n57\n57\n220.0\n0\n"));
    // Three steps of 19 are 189.5 cents above A3, while key 60 is normally 300 above it, so the
    // reference is bent down by 110.5 cents.
    EXPECT_NEAR(cents(tunedPitch(nineteen, a3, 60), bentPitch(60, 3 * 1200.0 / 19.0 - 300.0)), 0.0, kCents);
    // The white keys only, from 48 to 84: a black key and a key past the range play
    // nothing, a white one plays.
    const std::string white = files.write("white.kbm", kbm("12\n48\n84\n60\n69\n440.0\n12\n", "0\nx\n2\nx\n4\n5\nx\n7\nx\n9\nx\n11\n"));
    for (int key : {61, 70, 85, 62}) {
        Synth s;
        std::string error;
        ASSERT_TRUE(s->loadTuning(twelve, white, error)) << error;
        const Stereo& o = s.render(s.seconds(0.5), {note(0, key)});
        const double level = rms(o.left, s.seconds(0.2), s.seconds(0.5));
        // Key 62 is the control, showing that the same setup does sound. The others must be
        // exactly 0, not just quiet, because an unmapped key starts no voice at all, as the voice
        // count then confirms.
        if (key == 62) EXPECT_GT(level, 0.005);
        else EXPECT_EQ(level, 0.0) << key;
        EXPECT_EQ(s->activeVoices(), key == 62 ? 1 : 0) << key;
    }
}

// A held key that a new tuning leaves out is released, as if let go: in poly its string
// alone, in mono the string goes back to the key held before it.
TEST(Tuning, AHeldKeyThatBecomesUnmappedIsReleased) {
    Files files;
    const std::string twelve = files.write("12.scl", k12);
    const std::string white = files.write("white.kbm", kbm("12\n0\n127\n60\n69\n440.0\n12\n", "0\nx\n2\nx\n4\n5\nx\n7\nx\n9\nx\n11\n"));
    for (int mode : {0, 1}) {
        Synth s;
        s->set(instrument::CTL_MODE, static_cast<float>(mode));
        // Controller 64 is the sustain pedal, held down for the whole test. The voice count
        // checked after the load therefore also shows that the pedal does not keep the unmapped
        // key 61 sounding.
        s.render(s.seconds(0.3), {cc(0, 64, 127), note(0, 62), note(100, 61)});
        EXPECT_EQ(s->activeVoices(), mode == 0 ? 2 : 1);
        std::string error;
        ASSERT_TRUE(s->loadTuning(twelve, white, error)) << error;
        s.render(s.seconds(kTo));
        EXPECT_EQ(s->activeVoices(), 1) << "mode " << mode;
        // played keeps the output of successive renders, so the window is shifted by the 0.3
        // seconds rendered before the new tuning was loaded.
        const size_t from = s.seconds(0.3 + kFrom), to = s.seconds(0.3 + kTo);
        // Keys 61 and 62 are about 6 percent apart, so one percent is enough to tell which of them
        // is still sounding.
        EXPECT_NEAR(fundamental(s.played.left, from, to, s.rate()) / noteFrequency(62), 1.0, 0.01) << "mode " << mode;
    }
}

TEST(Tuning, ABadFileIsRefusedAndThePlayingTuningStays) {
    Files files;
    const std::string nineteen = files.write("19.scl", edo(19));
    const std::string bad_scl = files.write("bad.scl", "a scale\n2\n100.0\n");
    const std::string bad_kbm = files.write("bad.kbm", kbm("12\n0\n127\n60\n69\nfast\n12\n"));
    struct Case {
        std::string scl, kbm, error;
    };
    const Case cases[] = {
        {bad_scl, "", bad_scl + ": ends after 1 of its 2 pitch values"},
        {nineteen, bad_kbm, bad_kbm + ": line 7: the reference frequency \"fast\" is not a number of hertz above 0"},
        {files.dir() + "/none.scl", "", "cannot read " + files.dir() + "/none.scl: No such file or directory"},
        {files.dir(), "", "cannot read " + files.dir() + ": not a regular file"},
        {nineteen, files.dir() + "/none.kbm", "cannot read " + files.dir() + "/none.kbm: No such file or directory"},
    };
    Synth reference;
    std::string error;
    ASSERT_TRUE(reference->loadTuning(nineteen, "", error));
    // A reference into the recording held by this Synth, so it must not render again while the
    // loop compares against it.
    const std::vector<float>& expected = reference.render(48000, {note(0, 61)}).left;
    for (const Case& c : cases) {
        Synth s;
        ASSERT_TRUE(s->loadTuning(nineteen, "", error));
        s.render(0);
        EXPECT_FALSE(s->loadTuning(c.scl, c.kbm, error));
        EXPECT_EQ(error, c.error);
        // Exact equality of the samples: the refused load must leave the 19-tone tuning in place,
        // neither falling back to equal temperament nor taking over the half of the pair that was
        // readable.
        EXPECT_EQ(s.render(48000, {note(0, 61)}).left, expected) << c.error;
    }
}

TEST(Tuning, SingleNoteMessagesRetuneOneKeyEvenWhileItSounds) {
    // Key 57 (A3) to 57 and a half semitones, sent before its note; key 58 stays.
    const Bytes quarter = singleNote({{57, 57, 0x40, 0x00}});
    Synth a, b;
    const double moved = measured(a.render(a.seconds(kTo), {sysex(0, quarter), note(0, 57)}), a.rate());
    const double other = measured(b.render(b.seconds(kTo), {sysex(0, quarter), note(0, 58)}), b.rate());
    EXPECT_NEAR(cents(moved, bentPitch(57, 50.0)), 0.0, kCents);
    EXPECT_NEAR(cents(other, bentPitch(58, 0.0)), 0.0, kCents);
    // Sent while the note sounds (real-time): it glides there.
    Synth c;
    // The message arrives 0.4 seconds into the note, and the measured window moves by the same 0.4
    // seconds. The result is held to moved, the pitch of a note that had the tuning from its
    // start, so gliding there and starting there must end at the same place.
    const Stereo& o = c.render(c.seconds(0.4 + kTo), {note(0, 57), sysex(c.seconds(0.4), quarter)});
    const size_t from = c.seconds(0.4 + kFrom), to = c.seconds(0.4 + kTo);
    EXPECT_NEAR(cents(fundamental(o.left, from, to, c.rate()), moved), 0.0, kCents);
}

TEST(Tuning, ScaleOctaveMessagesMoveEveryC) {
    for (bool two : {false, true}) {
        const Bytes message = scaleOctave({40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, two);
        // Three Cs in different octaves must all move by 40 cents, while key 62, a D, is the
        // control that must stay.
        for (int key : {48, 60, 72, 62}) {
            Synth s;
            const double f = measured(s.render(s.seconds(kTo), {sysex(0, message), note(0, key)}), s.rate());
            EXPECT_NEAR(cents(f, bentPitch(key, key % 12 == 0 ? 40.0 : 0.0)), 0.0, kCents) << key << (two ? " two bytes" : "");
        }
    }
}

TEST(Tuning, BadMessagesChangeNothingHeard) {
    Synth plain;
    const std::vector<float>& expected = plain.render(48000, {note(0, 57)}).left;
    for (const BadMessage& m : kBadMessages) {
        if (m.bytes[0] != 0xF0) continue; // (a note-on handed over as a long message plays)
        Synth s;
        // The bad message is sent twice, before the note and again while it sounds, so neither the
        // start of a note nor one already playing may be disturbed by it.
        EXPECT_EQ(s.render(48000, {sysex(0, m.bytes), note(0, 57), sysex(4800, m.bytes)}).left, expected) << m.name;
    }
}

// loadTuning on another thread, over and over, while the playing thread plays: the
// playing thread ends on the last table, whole.
TEST(Tuning, LoadingOnAnotherThreadWhilePlayingEndsOnTheLastTable) {
    Files files;
    const std::string nineteen = files.write("19.scl", edo(19)), twelve = files.write("12.scl", k12);
    Synth s;
    std::atomic<bool> done{false};
    std::thread loader([&] {
        std::string error;
        for (int i = 0; i < 300; ++i) {
            // i ends at 299, which is odd, so the last table loaded is the 19-tone one. Changing
            // the number of rounds to an odd one would change the pitch expected at the end.
            if (!s->loadTuning(i % 2 ? nineteen : twelve, "", error)) ADD_FAILURE() << error;
        }
        done = true;
    });
    int blocks = 0;
    // Plays short blocks, each starting and releasing key 61, for as long as the loader runs, so
    // tables arrive while notes are in use. How many blocks that makes varies from run to run, so
    // the count is only reported.
    for (; !done.load(); ++blocks) s.render(64, {note(0, 61), off(32, 61)}, 64);
    loader.join();
    // Joining first ensures that every load has finished. Clearing the recording then makes the
    // new note start at its beginning, where measured() expects it.
    s.played = Stereo();
    const double f = measured(s.render(s.seconds(kTo), {note(0, 61)}), s.rate());
    // The expected pitch is again the first 19-tone step above middle C, -36.8 cents from where
    // key 61 normally sounds.
    EXPECT_NEAR(cents(f, bentPitch(61, -900.0 + 1200.0 / 19.0 + 800.0)), 0.0, kCents) << "after " << blocks << " blocks";
}

} // namespace
