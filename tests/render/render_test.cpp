// What a render writes: the model's worked numbers, pin defaults, envelopes at the right
// samples, the same bytes every time, --in, the formats and the picture.
#include <math.h>

#include <png.h>
#include <string.h>

#include "host/pins.h"
#include "tests/render/render_support.h"

namespace render_test {
namespace {

using Samples = std::vector<float>;

struct Picture {
    png_uint_32 width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// A PNG file read back with libpng; a failure is the test's.
Picture readPicture(const std::string& file) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    const std::string bytes = readText(file);
    Picture picture;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        ADD_FAILURE() << file << ": " << image.message;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << file << ": " << image.message;
        return picture;
    }
    picture.width = image.width;
    picture.height = image.height;
    return picture;
}

TEST_F(RenderTest, ImpulseOnInArrivesOnOutAtSampleFive) {
    const std::string p = patch("impulse.patch", std::string(IMPULSE_SETTINGS) +
                                                     "in = 10 @ 0, 10 @ 0.00001, 0 @ 0.00001\nseconds = 0.001\n");
    const Result r = run({p, "-o", path("impulse.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Sound s = readSound(path("impulse.wav"));
    EXPECT_EQ(s.rate, 44100);
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_EQ(s.left.size(), 44u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(s.left[i], i == 5 ? 1.0f : 0.0f) << "sample " << i;
}

TEST_F(RenderTest, HelpListsEveryOptionAndWritesNothing) {
    const Result r = run({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    for (const char* option : {"--output", "--set", "--seconds", "--rate", "--block", "--in", "--format", "--plot",
                               "--list-pins", "--module", "--version"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option << " missing from\n"
                                                         << r.out;
    EXPECT_TRUE(files().empty());
}

// The man page is made from this line and --help; the packages carry the same version.
TEST_F(RenderTest, VersionIsTheProjectsAndWritesNothing) {
    const std::string p = patch("note.patch", "seconds = 0.01\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {p, "-o", path("note.wav"), "--version"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "varlo-render " VARLO_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(exists(path("note.wav")));
}

TEST_F(RenderTest, UnnamedPinsTakeTheModulesDefaultTexts) {
    const Result list = run({"--list-pins"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const char* const defaults[] = {"0", "10", "6", "0.1", "3", "0", "0", "0", "0", "0", "0", "0", "2", "2", "5", "6"};
    std::string explicit_defaults;
    for (int i = 0; i < host::pins::PIN_INPUTS; ++i) {
        std::ostringstream row;
        row << std::left;
        row.width(6);
        row << i;
        row.width(10);
        row << host::pins::PIN_TABLE[i].name;
        row.width(7);
        row << "in" << defaults[i] << "\n";
        EXPECT_NE(list.out.find(row.str()), std::string::npos) << "missing row: " << row.str() << list.out;
        explicit_defaults += std::string(host::pins::PIN_TABLE[i].name) + " = " + defaults[i] + "\n";
    }
    EXPECT_NE(list.out.find("16    out       out"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("17    r.out     out"), std::string::npos) << list.out;

    // With "b.vel" at its default of 10 V the bow just slips: the string sounds.
    const std::string own = "b.force = 3\ns.feed = 9.95\nbr.feed = 5\nr.feed = 5\nseconds = 0.3\n";
    ASSERT_EQ(run({patch("few.patch", own), "-o", path("few.wav")}).exit_code, 0);
    ASSERT_EQ(run({patch("all.patch", explicit_defaults + own), "-o", path("all.wav")}).exit_code, 0);
    EXPECT_EQ(readText(path("few.wav")), readText(path("all.wav")));
    double energy = 0.0;
    for (float v : readSound(path("few.wav")).left) energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 1.0);
}

// With the impulse settings "out" is "in" delayed by exactly 5 samples until the first
// reflection returns (after more than 90 samples): the delayed output shows the stream.
class EnvelopeTest : public RenderTest {
protected:
    Samples inStream(const std::string& in) {
        const std::string p = patch("in.patch", std::string(IMPULSE_SETTINGS) + "in = " + in + "\nseconds = 0.003\n");
        const Result r = run({p, "-o", path("in.wav")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const Samples out = readSound(path("in.wav")).left;
        return Samples(out.begin() + 5, out.begin() + 85);
    }
};

TEST_F(EnvelopeTest, LinearSegmentsReachThePinAtEverySample) {
    const Samples seen = inStream("0 @ 0, 10 @ 0.01");
    for (int n = 0; n < 80; ++n) {
        const float expected = static_cast<float>(10.0 * ((n / 44100.0) / 0.01) / 10.0);
        ASSERT_EQ(seen[n], expected) << "sample " << n;
    }
}

TEST_F(EnvelopeTest, HoldsBeforeTheFirstBreakpointAndStepsWhereTwoShareATime) {
    // 2 V until 0.5 ms (sample 22.05), a ramp to 4 V at 1 ms, a step to -3 V at 1 ms.
    const Samples seen = inStream("2 @ 0.0005, 4 @ 0.001, -3 @ 0.001");
    for (int n = 0; n < 80; ++n) {
        const double t = n / 44100.0;
        const double volts = t < 0.0005  ? 2.0
                             : t < 0.001 ? 2.0 + 2.0 * ((t - 0.0005) / 0.0005)
                                         : -3.0;
        ASSERT_EQ(seen[n], static_cast<float>(volts / 10.0)) << "sample " << n;
    }
    EXPECT_EQ(seen[22], 0.2f);
    EXPECT_EQ(seen[44], static_cast<float>((2.0 + 2.0 * ((44 / 44100.0 - 0.0005) / 0.0005)) / 10.0));
    EXPECT_EQ(seen[45], -0.3f);
}

TEST_F(EnvelopeTest, ModulationsAddTheirShapeOnTop) {
    // 441 Hz is 100 samples a cycle at 44100 Hz.
    const Samples square = inStream("1 ~ square 441 Hz 2");
    for (int n = 0; n < 80; ++n) ASSERT_EQ(square[n], n < 50 ? 0.3f : -0.1f) << "sample " << n;
    // Known samples of one cycle: the triangle rises to its peak at a quarter, falls
    // through 0 at a half to its trough at three quarters; the saw rises to just below
    // +DEPTH and jumps to -DEPTH at the half cycle.
    const struct {
        int n;
        float triangle, saw;
    } known[] = {{0, 0.0f, 0.0f}, {5, 0.2f, 0.1f}, {10, 0.4f, 0.2f}, {25, 1.0f, 0.5f}, {40, 0.4f, 0.8f}, {49, 0.04f, 0.98f}, {50, 0.0f, -1.0f}, {60, -0.4f, -0.8f}, {75, -1.0f, -0.5f}, {79, -0.84f, -0.42f}};
    const Samples triangle = inStream("0 ~ triangle 441 Hz 10");
    const Samples saw = inStream("0 ~ saw 441 Hz 10");
    for (const auto& k : known) {
        EXPECT_NEAR(triangle[k.n], k.triangle, 1e-6) << "sample " << k.n;
        EXPECT_NEAR(saw[k.n], k.saw, 1e-6) << "sample " << k.n;
    }
    const Samples sine = inStream("0 ~ sine 441 Hz 10");
    EXPECT_EQ(sine[0], 0.0f);
    EXPECT_NEAR(sine[25], 1.0f, 1e-7);
    EXPECT_NEAR(sine[50], 0.0f, 1e-7);
    EXPECT_NEAR(sine[75], -1.0f, 1e-7);
    for (int n = 0; n < 80; ++n) EXPECT_NEAR(sine[n], sin(2.0 * M_PI * n / 100.0), 1e-7) << "sample " << n;
}

TEST_F(RenderTest, SamePatchSameBytesWhateverTheBlockSize) {
    const std::string p = std::string(VARLO_PATCHES) + "/sustained-note.patch";
    ASSERT_EQ(run({p, "-o", path("a.wav"), "--seconds", "1"}).exit_code, 0);
    ASSERT_EQ(run({p, "-o", path("b.wav"), "--seconds", "1"}).exit_code, 0);
    const std::string first = readText(path("a.wav"));
    EXPECT_EQ(first, readText(path("b.wav")));
    for (const char* block : {"1", "1000", "65536"}) {
        ASSERT_EQ(run({p, "-o", path("c.wav"), "--seconds", "1", "--block", block}).exit_code, 0);
        EXPECT_EQ(first, readText(path("c.wav"))) << "block " << block;
    }
    // A float WAV of 44100 frames of two channels and nothing that varies between runs.
    EXPECT_EQ(first.find("PEAK"), std::string::npos);
    const Sound s = readSound(path("a.wav"));
    EXPECT_EQ(s.left.size(), 44100u);
}

TEST_F(RenderTest, SetOverridesThePatchAndSecondsAndRateSetTheLength) {
    const std::string p = patch("p.patch", std::string(IMPULSE_SETTINGS) + "in = 3\nseconds = 0.01\n");
    ASSERT_EQ(run({p, "-o", path("a.wav"), "--set", "in=0 @ 0, 10 @ 0.01", "--set=b.pos=1"}).exit_code, 0);
    const Sound a = readSound(path("a.wav"));
    EXPECT_EQ(a.left.size(), 441u);
    EXPECT_EQ(a.left[5 + 10], static_cast<float>(10.0 * ((10 / 44100.0) / 0.01) / 10.0));
    ASSERT_EQ(run({p, "-o", path("b.wav"), "--rate", "48000", "--seconds", "0.5"}).exit_code, 0);
    const Sound b = readSound(path("b.wav"));
    EXPECT_EQ(b.rate, 48000);
    EXPECT_EQ(b.left.size(), 24000u);
}

TEST_F(RenderTest, GainsScaleTheirChannel) {
    const std::string p = std::string(VARLO_PATCHES) + "/sustained-note.patch";
    ASSERT_EQ(run({p, "-o", path("a.wav"), "--seconds", "0.5", "--set", "out.gain=1", "--set", "r.out.gain=1"}).exit_code, 0);
    ASSERT_EQ(run({p, "-o", path("b.wav"), "--seconds", "0.5", "--set", "out.gain=0.5", "--set", "r.out.gain=2"}).exit_code, 0);
    const Sound a = readSound(path("a.wav")), b = readSound(path("b.wav"));
    ASSERT_EQ(a.left.size(), b.left.size());
    for (size_t i = 0; i < a.left.size(); ++i) {
        ASSERT_EQ(b.left[i], static_cast<float>(a.left[i] * 0.5)) << i;
        ASSERT_EQ(b.right[i], static_cast<float>(a.right[i] * 2.0)) << i;
    }
}

TEST_F(RenderTest, InFileIsAddedToInSampleBySample) {
    Samples in(200);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(sin(0.37 * i) * 0.5);
    in[3] = 1.0f;
    writeMonoFloat(path("in.wav"), in, 44100);
    const std::string p = patch("p.patch", std::string(IMPULSE_SETTINGS) + "in = 2\n");
    // No length given: the file's.
    const Result r = run({p, "-o", path("out.wav"), "--in", path("in.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Sound s = readSound(path("out.wav"));
    ASSERT_EQ(s.left.size(), in.size());
    for (int n = 0; n < 80; ++n)
        ASSERT_EQ(s.left[n + 5], static_cast<float>(static_cast<double>(0.2f) + in[n])) << "sample " << n;
}

TEST_F(RenderTest, PcmFormatsAndTheirClipping) {
    const std::string p = patch("p.patch", std::string(IMPULSE_SETTINGS) + "in = 5\nseconds = 0.01\n");
    Result r = run({p, "-o", path("a.wav"), "--format", "pcm24"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readSound(path("a.wav")).format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_NEAR(readSound(path("a.wav")).left[5], 0.5f, 1e-6);

    // 25 V on "in" is 2.5 at full scale 1: PCM saturates and says so.
    r = run({p, "-o", path("b.wav"), "--format", "pcm16", "--set", "in=25"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("beyond full scale (peak 2.5) were clipped"), std::string::npos) << r.err;
    const Sound b = readSound(path("b.wav"));
    EXPECT_EQ(b.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_GT(b.left[5], 0.999f);
}

TEST_F(RenderTest, PlotIsOnePngAndLeavesTheSoundAlone) {
    const std::string p = std::string(VARLO_PATCHES) + "/pizzicato.patch";
    ASSERT_EQ(run({p, "-o", path("a.wav"), "--seconds", "0.5"}).exit_code, 0);
    const Result r = run({p, "-o", path("b.wav"), "--seconds", "0.5", "--plot", path("b.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(readText(path("a.wav")), readText(path("b.wav")));
    const std::string png = readText(path("b.png"));
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(files(), (std::set<std::string>{"a.wav", "b.wav", "b.png"}));
}

TEST_F(RenderTest, PictureShowsTheBowedNotesStrongestPartialWhileItSounds) {
    // The demo's A3 (220 Hz) held steady, bowed from 0.15 s to 2.6 s of 3; its second
    // partial (440 Hz) is the strongest.
    const std::string p = std::string(VARLO_PATCHES) + "/sustained-note.patch";
    const Result r = run({p, "-o", path("tone.wav"), "--plot", path("tone.png"), "--seconds", "3", "--set", "pitch=4"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Picture picture = readPicture(path("tone.png"));
    ASSERT_EQ(picture.width, 1190u);
    ASSERT_EQ(picture.height, 778u);
    auto brightness = [&](int x, int y) {
        const uint8_t* px = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
        return px[0] + px[1] + px[2];
    };
    // The spectrogram of "out": 260 rows from 20 kHz down to 30 Hz, log spaced, from
    // row 16; 1100 columns over 3 s from x = 70. While the bow plays, the brightest row
    // is the second partial's.
    const double expected = 16 + 260 - log(440.0 / 30.0) / log(20000.0 / 30.0) * 260;
    for (double seconds : {0.6, 1.2, 1.8, 2.4}) {
        const int x = 70 + static_cast<int>(seconds / 3.0 * 1100);
        int best = 16;
        for (int y = 16; y < 16 + 260; ++y)
            if (brightness(x, y) > brightness(x, best)) best = y;
        EXPECT_NEAR(best, expected, 1.5) << "at " << seconds << " s";
    }
    // The same bytes from a second render: every band of rows is the same, whichever
    // thread drew and deflated it.
    ASSERT_EQ(run({p, "-o", path("again.wav"), "--plot", path("again.png"), "--seconds", "3", "--set", "pitch=4"}).exit_code, 0);
    EXPECT_TRUE(readText(path("tone.png")) == readText(path("again.png")));
}

TEST_F(RenderTest, PicturesOfSoundsShorterThanAWindowAndAtTheHighestRate) {
    const std::string p = std::string(VARLO_PATCHES) + "/pizzicato.patch";
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--seconds", "0.0001"}, {"--seconds", "0.03"}, {"--seconds", "0.2", "--rate", "768000"}}) {
        std::vector<std::string> args = {p, "-o", path("s.wav"), "--plot", path("s.png")};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run(args);
        ASSERT_EQ(r.exit_code, 0) << extra[1] << ": " << r.err;
        EXPECT_EQ(readPicture(path("s.png")).width, 1190u) << extra[1];
    }
}

} // namespace
} // namespace render_test
