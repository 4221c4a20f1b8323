// Speed of the module beside STK's bowed string, in one run so that the ratios hold on
// a noisy machine: samples per second of one voice's output for 1 and 64 voices, the
// geometry's worst case, the renderer's real-time factor. Ends with a table of the ratios
// of varlo's time per sample to STK's and the memory an instance takes.
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/voices.h"
#if defined(VARLO_RENDER_PATH) && defined(VARLO_DEMO_PATCH)
#include "bench/render_cost.h"
#endif

extern char** environ;

namespace {

using bench::BLOCK;

// A second of sound before timing starts, so that the note is sounding.
constexpr int32_t WARM_UP_BLOCKS = 44100 / BLOCK;

// The timed part: every voice renders one block in turn; items are samples of one voice.
template <class Voice>
void timeVoices(benchmark::State& state, std::vector<std::unique_ptr<Voice>>& pool) {
    for (auto _ : state) {
        for (auto& voice : pool) {
            voice->block();
            benchmark::DoNotOptimize(voice->out()[BLOCK - 1]);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pool.size()) * BLOCK);
}

enum class Motion {
    STEADY,
    VIBRATO,
    GEOMETRY
};

void varloVoices(benchmark::State& state, Motion motion) {
    const int32_t voices = static_cast<int32_t>(state.range(0));
    std::vector<std::unique_ptr<bench::VarloVoice>> pool;
    for (int32_t v = 0; v < voices; ++v) {
        pool.push_back(std::make_unique<bench::VarloVoice>(bench::moduleFile()));
        if (motion == Motion::GEOMETRY) pool.back()->modulateGeometry();
        if (motion == Motion::VIBRATO) pool.back()->vibrato();
        for (int32_t b = 0; b < WARM_UP_BLOCKS; ++b) pool.back()->block();
    }
    timeVoices(state, pool);
}

void stkVoices(benchmark::State& state, Motion motion) {
    const int32_t voices = static_cast<int32_t>(state.range(0));
    std::vector<std::unique_ptr<bench::StkVoice>> pool;
    for (int32_t v = 0; v < voices; ++v) {
        pool.push_back(std::make_unique<bench::StkVoice>());
        if (motion == Motion::VIBRATO) pool.back()->vibrato();
        for (int32_t b = 0; b < WARM_UP_BLOCKS; ++b) pool.back()->block();
    }
    timeVoices(state, pool);
}

#if defined(VARLO_RENDER_PATH) && defined(VARLO_DEMO_PATCH)
// Seconds of sound in a WAV file: the data chunk's size over the fmt chunk's frame size
// and rate. 0 if the file is not one.
double wavSeconds(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char riff[12];
    if (!file.read(riff, 12) || std::string(riff, 4) != "RIFF" || std::string(riff + 8, 4) != "WAVE") return 0.0;
    uint32_t rate = 0, frame_bytes = 0;
    char header[8];
    while (file.read(header, 8)) {
        uint32_t size;
        memcpy(&size, header + 4, 4);
        const std::string id(header, 4);
        if (id == "fmt ") {
            char fmt[16];
            if (size < 16 || !file.read(fmt, 16)) return 0.0;
            uint16_t align;
            memcpy(&rate, fmt + 4, 4);
            memcpy(&align, fmt + 12, 2);
            frame_bytes = align;
            file.seekg(size - 16 + (size & 1), std::ios::cur);
        } else if (id == "data") {
            return rate != 0 && frame_bytes != 0 ? static_cast<double>(size / frame_bytes) / rate : 0.0;
        } else {
            file.seekg(size + (size & 1), std::ios::cur);
        }
    }
    return 0.0;
}

bool isFile(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// One run of the renderer on the default demo, as a user runs it, with or without its
// picture; false if it failed.
bool renderDemo(const std::string& out, const std::string& png, bool plot) {
    const char* argv[] = {VARLO_RENDER_PATH, VARLO_DEMO_PATCH, "-o", out.c_str(), plot ? "--plot" : nullptr, png.c_str(), nullptr};
    pid_t pid;
    int status = 0;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The demo with or without its picture; the counter "realtime" is seconds of sound per
// second of wall time.
void rendererDemo(benchmark::State& state, bool plot) {
    const std::string out = "/tmp/varlo-bench-" + std::to_string(getpid()) + ".wav";
    const std::string png = "/tmp/varlo-bench-" + std::to_string(getpid()) + ".png";
    double seconds = 0.0;
    for (auto _ : state) {
        if (!renderDemo(out, png, plot)) {
            state.SkipWithError("varlo-render failed");
            break;
        }
        seconds += wavSeconds(out);
    }
    unlink(out.c_str());
    unlink(png.c_str());
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

// What --plot adds: each iteration renders the demo without and with its picture, one
// right after the other (in turns, the first of the two), so that both see the same
// machine; the counter "plot_added" is the repetition's time with the picture over its
// time without, less 1. Cases timed apart moved by 20 to 30% from run to run here,
// far more than the picture costs.
void rendererDemoPaired(benchmark::State& state) {
    const std::string out = "/tmp/varlo-bench-" + std::to_string(getpid()) + ".wav";
    const std::string png = "/tmp/varlo-bench-" + std::to_string(getpid()) + ".png";
    using Clock = std::chrono::steady_clock;
    Clock::duration spent[2] = {};
    bool first_plot = false;
    for (auto _ : state) {
        for (const bool plot : {first_plot, !first_plot}) {
            const Clock::time_point start = Clock::now();
            if (!renderDemo(out, png, plot)) {
                state.SkipWithError("varlo-render failed");
                break;
            }
            spent[plot] += Clock::now() - start;
        }
        first_plot = !first_plot;
    }
    unlink(out.c_str());
    unlink(png.c_str());
    if (spent[0].count() > 0)
        state.counters["plot_added"] = std::chrono::duration<double>(spent[1]) / std::chrono::duration<double>(spent[0]) - 1.0;
}
#endif

// What the renderer does without its file: the sustained note through the host layer,
// ten seconds at a time.
void hostRender(benchmark::State& state) {
    constexpr int32_t SECONDS = 10;
    double seconds = 0.0;
    for (auto _ : state) {
        bench::VarloVoice voice(bench::moduleFile());
        for (int32_t b = 0; b < SECONDS * 44100 / BLOCK; ++b) voice.block();
        benchmark::DoNotOptimize(voice.out()[BLOCK - 1]);
        seconds += SECONDS * 44100 / BLOCK * BLOCK / 44100.0;
    }
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

// Heap bytes in use, mapped blocks included (an instance is larger than the threshold
// above which malloc maps).
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Keeps every repetition's samples per second of each case for the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // The repetitions themselves, or only their median when aggregates alone are
            // reported.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const std::string name = run.run_name.str();
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) m_rates[name].push_back(items->second.value);
            for (const char* counter : {"module_ns", "streams_ns", "wav_ns", "fixed_ms", "plot_added"}) {
                const auto found = run.counters.find(counter);
                if (found != run.counters.end()) m_counters[counter].push_back(found->second.value);
            }
            const auto realtime = run.counters.find("realtime");
            // By the name it was registered with ("/real_time" and the like left off).
            if (realtime != run.counters.end()) m_realtime[run.run_name.function_name].push_back(realtime->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Median nanoseconds per sample of a case; 0 if it did not run.
    double nanoseconds(const std::string& name) const {
        const auto found = m_rates.find(name);
        if (found == m_rates.end() || found->second.empty()) return 0.0;
        return 1e9 / median(found->second);
    }
    // Median of a counter over the repetitions; 0 if it was not reported.
    double counter(const std::string& name) const {
        const auto found = m_counters.find(name);
        return found == m_counters.end() || found->second.empty() ? 0.0 : median(found->second);
    }
    double realtime(const std::string& name) const {
        const auto found = m_realtime.find(name);
        return found == m_realtime.end() || found->second.empty() ? 0.0 : median(found->second);
    }

private:
    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    }
    std::map<std::string, std::vector<double>> m_rates;
    std::map<std::string, std::vector<double>> m_realtime;
    std::map<std::string, std::vector<double>> m_counters;
};

void printTable(const TableReporter& reporter) {
    const char* build = sizeof(void*) == 8 ? "x64" : "x86";
    printf("\n== %s: time per sample of one voice's output, median of the repetitions\n", build);
    printf("%-8s %12s %12s %8s %8s\n", "voices", "varlo ns", "STK ns", "ratio", "target");
    // The targets: one voice at most 0.28 of STK on x64 and 0.2 on x86 (STK's double
    // arithmetic is slower there), 64 voices at most 0.33 on both.
    const struct {
        int32_t voices;
        double target;
    } rows[] = {{1, sizeof(void*) == 8 ? 0.28 : 0.2}, {64, 0.33}};
    for (const auto& row : rows) {
        const std::string arg = "/voices:" + std::to_string(row.voices);
        const double varlo = reporter.nanoseconds("varlo" + arg);
        const double stk = reporter.nanoseconds("stk_bowed" + arg);
        if (varlo == 0.0 || stk == 0.0) continue;
        const double ratio = varlo / stk;
        printf("%-8d %12.2f %12.2f %8.3f %5s%.2f %s\n", row.voices, varlo, stk, ratio, "<= ", row.target,
               ratio <= row.target ? "ok" : "OVER");
    }
    // Moving geometry: a vibrato on "pitch" (a new value every sample), and all five
    // watched pins changing at every sample.
    const struct {
        const char* label;
        const char* varlo;
        const char* against;
        double target;
    } moving[] = {
        {"vibrato", "varlo_vibrato/voices:1", "stk_bowed_vibrato/voices:1", 0.4},
        {"vib/held", "varlo_vibrato/voices:1", "varlo/voices:1", 1.75},
        {"1 mod", "varlo_modulated/voices:1", "stk_bowed/voices:1", 0.75},
    };
    for (const auto& row : moving) {
        const double varlo = reporter.nanoseconds(row.varlo);
        const double other = reporter.nanoseconds(row.against);
        if (varlo == 0.0 || other == 0.0) continue;
        const double ratio = varlo / other;
        printf("%-8s %12.2f %12.2f %8.3f %5s%.2f %s  (%s against %s)\n", row.label, varlo, other, ratio, "<= ",
               row.target, ratio <= row.target ? "ok" : "OVER", row.varlo, row.against);
    }
    for (const char* name : {"host_render/sustained_note", "varlo_render/demo"}) {
        const double realtime = reporter.realtime(name);
        if (realtime != 0.0) printf("%s: %.0f times real time\n", name, realtime);
    }
    const double plain = reporter.realtime("varlo_render/demo"), plotted = reporter.realtime("varlo_render/demo_plot");
    if (plain != 0.0 && plotted != 0.0) printf("varlo_render/demo_plot: %.0f times real time\n", plotted);
    const double added = reporter.counter("plot_added");
    if (added != 0.0)
        printf("varlo_render/demo_paired: --plot adds %.0f%% to the render's time (target <= 25%%) %s\n", 100.0 * added,
               added <= 0.25 ? "ok" : "OVER");
    const double alone = reporter.counter("module_ns"), streams = reporter.counter("streams_ns"), wav = reporter.counter("wav_ns");
    if (alone != 0.0) {
        const double own = streams + wav;
        printf("renderer's own cost on the steady note: %.2f ns per sample (target <= 5) %s: streams and gains %.2f, "
               "writing the WAV %.2f (module alone %.2f); and %.2f ms a render\n",
               own, own <= 5.0 ? "ok" : "OVER", streams, wav, alone, reporter.counter("fixed_ms"));
    }

    // The heap an instance takes, as a host sees it (malloc's own bookkeeping included):
    // the object from makeModule. Then the size of a pin object, from a host that asks
    // for 100000 pins: a table that large is mapped on its own and counted exactly (a
    // small one may come from memory that malloc keeps cached, where it does not count).
    host::ModuleFile& file = bench::moduleFile();
    host::HostOptions options;
    options.record_calls = false;
    options.pin_count = 100000;
    std::optional<host::Instance> instance;
    const size_t before = heapInUse();
    instance.emplace(file, options);
    const size_t made = heapInUse() - before;
    instance->connectPins();
    const size_t before_open = heapInUse();
    instance->open();
    const double per_pin = static_cast<double>(heapInUse() - before_open) / options.pin_count;
    printf("instance memory: %zu bytes of heap from makeModule; open adds a pin table of %.0f bytes a pin\n", made,
           per_pin);
}

} // namespace

int main(int argc, char** argv) {
    // Defaults for a noisy machine: repetitions in random order, so that every case sees
    // the same mix of conditions; flags given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=10";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char min_time[] = "--benchmark_min_time=0.1";
    args.push_back(repetitions);
    args.push_back(interleaving);
    args.push_back(min_time);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    benchmark::RegisterBenchmark("varlo", varloVoices, Motion::STEADY)->ArgName("voices")->Arg(1)->Arg(64);
    benchmark::RegisterBenchmark("varlo_vibrato", varloVoices, Motion::VIBRATO)->ArgName("voices")->Arg(1);
    benchmark::RegisterBenchmark("varlo_modulated", varloVoices, Motion::GEOMETRY)->ArgName("voices")->Arg(1);
    benchmark::RegisterBenchmark("stk_bowed", stkVoices, Motion::STEADY)->ArgName("voices")->Arg(1)->Arg(64);
    benchmark::RegisterBenchmark("stk_bowed_vibrato", stkVoices, Motion::VIBRATO)->ArgName("voices")->Arg(1);
    bool renderer = false;
#if defined(VARLO_RENDER_PATH) && defined(VARLO_DEMO_PATCH)
    if (isFile(VARLO_RENDER_PATH) && isFile(VARLO_DEMO_PATCH)) {
        benchmark::RegisterBenchmark("varlo_render/demo", rendererDemo, false)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("varlo_render/demo_plot", rendererDemo, true)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("varlo_render/demo_paired", rendererDemoPaired)->UseRealTime()->Unit(benchmark::kMillisecond);
        bench::registerRenderCost(VARLO_DEMO_PATCH);
        renderer = true;
    }
#endif
    if (!renderer) {
        fprintf(stderr, "varlo-render or its demo patch is not built here: timing the same note through "
                        "the host layer instead\n");
        benchmark::RegisterBenchmark("host_render/sustained_note", hostRender)->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable(reporter);
    benchmark::Shutdown();
    return 0;
}
