// Fuzz target: the built module file, driven through its two exports by our host layer
// the way a careless or hostile host would drive it.
//
// The input is a program. Each step picks one of up to three instances and does one
// thing to it: a request of any number (open again and again, sample rates of any bit
// pattern, block sizes, pin descriptions of any index, opcodes nobody knows), an event
// of any kind at the right time stamp to any pin number, a write of sample values from
// the input into any pin's stream (NaN, infinities, subnormals, huge values, jumps), a
// process call with any offset and count inside the buffers, a new sample clock, or the
// instance's destruction and re-creation with another pin count or no callback at all.
//
// Only the contracts that the kit guards with a deliberate assertion are kept: requests
// 7 and 10 are never sent, every event carries the host's own sample clock, a pin-status
// event is sent only once a pin table exists, and pin descriptions go into zeroed
// records (the pin-flag check cannot fail for this module's pins).
//
// Beyond what the sanitizers see, every step checks:
//  - a process call writes the two outputs at exactly [offset, offset + count) and
//    nothing else: the guard samples around them keep their pattern, and the input
//    buffers are read-only memory while the module runs (a write there is a crash);
//  - request 13 names the asking instance's current process routine;
//  - instance 0 has a twin that gets the same steps alone; their outputs agree to the
//    bit, whatever happens to the other instances meanwhile (isolation);
//  - at the end, instance 0 is opened again and must give to the bit what a fresh
//    instance gives for the same input (recovery from whatever the program left).
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/module_file.h"
#include "host/pins.h"

namespace {

using namespace host::pins;

constexpr int32_t FRAMES = 1024; // samples of every pin buffer the module may touch
constexpr int32_t GUARD = 16;    // guard samples on each side of every buffer
constexpr int32_t STRIDE = FRAMES + 2 * GUARD;
constexpr int32_t SUBJECTS = 3;
constexpr int32_t MAX_SAMPLES_PER_INPUT = 1 << 13; // keeps one execution short

// Every sample the module must not write holds this quiet NaN. No input value carries
// it, nor a NaN that the arithmetic could turn into it (quieted, sign flipped), so an
// output sample that the module wrote can never look untouched.
constexpr uint32_t SENTINEL = 0x7FD5A5A5u;

[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
    fprintf(stderr, "varlo_fuzz: %s (%ld, %ld)\n", what, a, b);
    abort();
}
#define CHECK(cond, ...) \
    do { \
        if (!(cond)) fail("check failed: " #cond, ##__VA_ARGS__); \
    } while (0)

uint32_t bits(float x) {
    uint32_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}
float fromBits(uint32_t b) {
    float x;
    memcpy(&x, &b, sizeof x);
    return x;
}
bool looksLikeSentinel(uint32_t b) { return ((b | 0x00400000u) & 0x7FFFFFFFu) == (SENTINEL & 0x7FFFFFFFu); }
float harmless(float x) { return looksLikeSentinel(bits(x)) ? fromBits(bits(x) ^ 1u) : x; }

// Values a hostile stream is made of, beside raw bit patterns from the input.
// clang-format off
const float SPECIAL[] = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.1f, 0.2f, 0.205f, 2.0f, 3.0f, 5.0f, 6.0f, 10.0f, 15.0f, -15.0f,
    25.0f, 25.5f, 26.0f, -25.0f, 100.0f, 1000.0f, 8191.0f, 8192.0f, 1e6f, 1e10f, -1e10f,
    2147483648.0f, -2147483648.0f, 4294967296.0f, 1e30f, -1e30f, 3.4028235e38f, -3.4028235e38f,
    1.17549435e-38f, 1e-40f, -1e-40f, 1.4e-45f, 5e-26f, 1e-18f,
    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    44100.0f, 48000.0f, 96000.0f, 192000.0f, 1.0f / 190.0f, 0.999f, 1.001f, 0.4142f,
};
// clang-format on
constexpr size_t SPECIALS = sizeof SPECIAL / sizeof SPECIAL[0];

// Reads the program; past its end every read gives 0.
class Program {
public:
    Program(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_pos >= m_size; }
    uint8_t u8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // A special value, a raw bit pattern or a small number, by the selector byte.
    float value() {
        const uint8_t how = u8();
        if (how < 160) return SPECIAL[how % SPECIALS];
        if (how < 224) return harmless(fromBits(u32()));
        return static_cast<float>(static_cast<int16_t>(u16())) / 256.0f;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

host::ModuleFile& moduleFile() {
    static std::unique_ptr<host::ModuleFile> file = [] {
        const char* env = getenv("VARLO_MODULE");
        const std::string path = env != nullptr && *env != '\0' ? env : VARLO_MODULE_PATH;
        std::string error;
        auto loaded = host::ModuleFile::load(path, error);
        if (!loaded) {
            fprintf(stderr, "varlo_fuzz: cannot load the module: %s\n", error.c_str());
            abort();
        }
        return loaded;
    }();
    return *file;
}

// The routine an EVENT_CALL carries: it only notes the object it was run on.
void* g_called_on = nullptr;
void SE_CDECL noteCall(void* instance) { g_called_on = instance; }

// Pages of the input buffers, which the host makes read-only while the module runs.
class InputPages {
public:
    static constexpr size_t BYTES = (PIN_INPUTS * STRIDE * sizeof(float) + 4095) / 4096 * 4096;
    InputPages() {
        void* p = mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) fail("no memory for the input buffers");
        m_samples = static_cast<float*>(p);
    }
    ~InputPages() { munmap(m_samples, BYTES); }
    InputPages(const InputPages&) = delete;
    InputPages& operator=(const InputPages&) = delete;
    float* samples() { return m_samples; }
    void writable(bool yes) {
        if (mprotect(m_samples, BYTES, yes ? PROT_READ | PROT_WRITE : PROT_READ) != 0) fail("mprotect");
    }

private:
    float* m_samples;
};

// What the host knows of one instance, and the buffers it gave it (with guards).
struct Subject {
    host::HostOptions options;
    std::unique_ptr<host::Instance> instance;
    InputPages inputs;
    std::vector<float> outputs = std::vector<float>(static_cast<size_t>(2 * STRIDE));
    float sample_rate = 44100.0f; // as the host last set it
    bool opened = false;          // processString is the current routine
    bool has_table = false;       // a pin-status event cannot fail its table check

    float* whole(int32_t p) {
        return p < PIN_INPUTS ? inputs.samples() + p * STRIDE : outputs.data() + (p - PIN_INPUTS) * STRIDE;
    }
    float* pin(int32_t p) { return whole(p) + GUARD; }

    void create(const host::HostOptions& with) {
        instance.reset();
        options = with;
        options.record_calls = true;
        instance.reset(new host::Instance(moduleFile(), options));
        CHECK(instance->valid());
        sample_rate = 44100.0f;
        opened = false;
        has_table = false;
        for (int32_t p = 0; p < PIN_COUNT; ++p) {
            for (int32_t i = 0; i < STRIDE; ++i) whole(p)[i] = p < PIN_INPUTS && i >= GUARD && i < GUARD + FRAMES ? 0.0f : fromBits(SENTINEL);
        }
        // Set-up: the host describes every pin and gives it its buffer.
        for (int32_t p = 0; p < PIN_COUNT; ++p) {
            SEPinProperties properties;
            CHECK(instance->describePin(p, properties), p);
            CHECK(properties.variable_ptr != nullptr, p);
            *static_cast<float**>(properties.variable_ptr) = pin(p);
        }
    }
};

struct Step {
    uint8_t what;
    int32_t a, b, c;
    float f;
};

class Run {
public:
    explicit Run(const uint8_t* data, size_t size) : m_program(data, size) {}

    void go() {
        m_subjects[0].create(m_options);
        m_twin.create(m_options);
        while (!m_program.done() && m_samples < MAX_SAMPLES_PER_INPUT) step();
        recovery();
    }

private:
    Subject& subject(int32_t i) {
        Subject& s = m_subjects[i];
        if (!s.instance) s.create(m_options);
        return s;
    }

    static host::HostOptions optionsFrom(int32_t selector) {
        host::HostOptions o;
        const int32_t counts[] = {18, 18, 18, 18, 0, -1, 1, 5, 16, 17, 19, 40, 1000, std::numeric_limits<int32_t>::min()};
        o.pin_count = counts[static_cast<uint32_t>(selector) % (sizeof counts / sizeof counts[0])];
        o.with_callback = (selector & 0x100) == 0;
        o.buffer_size = 16; // answers to opcode 7 only, which this module never asks
        return o;
    }

    void step() {
        const uint8_t head = m_program.u8();
        const int32_t who = (head >> 5) % SUBJECTS;
        Step s{static_cast<uint8_t>(head & 0x1F), 0, 0, 0, 0.0f};
        switch (s.what % 10) {
        // clang-format off
        case 0: s.what = 0; break; // open
        case 1: s.what = 1; s.f = m_program.value(); break; // sample rate
        case 2: s.what = 2; s.a = m_program.i32(); break;   // block size
        case 3: s.what = 3; s.a = m_program.i32(); s.b = m_program.i32(); s.c = m_program.i32(); s.f = m_program.value(); break;
        case 4: s.what = 4; s.a = m_program.u8(); s.b = m_program.i32(); s.c = m_program.i32(); break; // event
        case 5: s.what = 5; s.a = m_program.i32(); break; // sample clock
        case 6: s.what = 6; break; // pin stream, read while applied
        case 7:
        case 8: s.what = 7; s.a = m_program.u16(); s.b = m_program.u16(); break; // process
        default: s.what = 8; s.a = m_program.i32(); break; // destroy and make again
            // clang-format on
        }
        if (s.what == 6) {
            writeStream(who);
            return;
        }
        apply(subject(who), s);
        if (who == 0) {
            apply(m_twin, s);
            if (s.what == 7) compareTwins();
        }
    }

    // A pin stream from the input, written alike into instance 0 and its twin.
    void writeStream(int32_t who) {
        Subject& target = subject(who);
        const int32_t p = m_program.u8() % PIN_INPUTS;
        const int32_t start = m_program.u16() % FRAMES;
        const int32_t length = 1 + m_program.u16() % (FRAMES - start);
        const uint8_t shape = m_program.u8() % 4;
        float* buffers[2] = {target.pin(p), who == 0 ? m_twin.pin(p) : nullptr};
        const float first = m_program.value();
        const float second = m_program.value();
        const int32_t period = 1 + m_program.u8();
        for (int32_t i = 0; i < length; ++i) {
            float x;
            switch (shape) {
            case 0: x = first; break;                                  // constant
            case 1: x = (i / period) % 2 == 0 ? first : second; break; // jumps
            case 2: x = i < 32 ? m_program.value() : first; break;     // from the input
            default: x = harmless(static_cast<float>(static_cast<double>(first) + i * static_cast<double>(second))); break;
            }
            for (float* b : buffers) {
                if (b != nullptr) b[start + i] = x;
            }
        }
    }

    void apply(Subject& s, const Step& step) {
        host::Instance& in = *s.instance;
        switch (step.what) {
        case 0: open(s); break;
        case 1:
            in.setSampleRate(step.f);
            s.sample_rate = step.f;
            break;
        case 2: in.setBlockSize(step.a); break;
        case 3: request(s, step); break;
        case 4: event(s, step); break;
        case 5:
            // The host's clock is its own business; keep it far from overflowing.
            in.setClock(step.a / 4);
            break;
        case 7: process(s, step.a % (FRAMES + 1), step.b); break;
        default:
            s.create(optionsFrom(step.a));
            break;
        }
    }

    void open(Subject& s) {
        s.instance->clearCalls();
        s.instance->open();
        s.opened = true;
        if (s.options.with_callback && s.options.pin_count > 0) s.has_table = true;
        for (const host::HostCall& call : s.instance->calls()) CHECK(call.opcode != HOST_PIN_BUFFER, call.arg_a);
        s.instance->clearCalls();
    }

    void request(Subject& s, const Step& step) {
        int32_t opcode = step.a;
        // Request 1 destroys the instance (a step of its own); 7 and 10 are the kit's
        // deliberate assertions.
        if (opcode == REQ_CLOSE || opcode == REQ_RESERVED_7 || opcode == REQ_RESERVED_10) opcode = 4;
        if ((step.c & 3) == 0) opcode = static_cast<int32_t>(static_cast<uint32_t>(step.a) % 16);
        if (opcode == REQ_CLOSE || opcode == REQ_RESERVED_7 || opcode == REQ_RESERVED_10) opcode = 4;
        if (opcode == REQ_OPEN) {
            open(s);
            return;
        }
        if (opcode == REQ_SAMPLE_RATE) s.sample_rate = step.f;
        // A zeroed record to write into, or none at all.
        SEPinProperties record;
        memset(&record, 0, sizeof record);
        void* ptr = (step.c & 4) != 0 ? nullptr : &record;
        const se_word answer = s.instance->request(opcode, step.b, step.c, ptr, step.f);
        switch (opcode) {
        case REQ_DESCRIBE_PIN: {
            const bool exists = ptr != nullptr && static_cast<uint32_t>(step.b) < static_cast<uint32_t>(PIN_COUNT);
            CHECK(answer == (exists ? 1 : 0), step.b, static_cast<long>(answer));
            if (!exists) {
                SEPinProperties zero;
                memset(&zero, 0, sizeof zero);
                CHECK(memcmp(&record, &zero, sizeof record) == 0, step.b);
            }
            break;
        }
        case REQ_PROCESS_INFO: {
            const auto* info = reinterpret_cast<const ProcessRoutineInfo*>(answer);
            CHECK(info != nullptr);
            CHECK(info->tag == 1 && info->zero == 0 && info->ref_size == static_cast<int32_t>(sizeof(ProcessRoutineRef)));
            CHECK(info->ref != nullptr && info->ref->routine == s.instance->link()->process_entry);
            break;
        }
        default: CHECK(answer == 0, opcode, static_cast<long>(answer)); break;
        }
    }

    void event(Subject& s, const Step& step) {
        HostEvent e;
        memset(&e, 0, sizeof e);
        // An instance without a callback reads the sample clock as 0.
        e.time_stamp = s.options.with_callback ? s.instance->clock() : 0;
        const int32_t kinds[] = {EVENT_PIN_STATUS, EVENT_DATA, 6, EVENT_CALL, 3, -1, step.b};
        e.kind = kinds[step.a % 7];
        e.data_a = step.b;
        e.data_b = static_cast<int16_t>(step.c);
        if (e.kind == EVENT_PIN_STATUS) {
            if (!s.has_table) return;
            const se_word targets[] = {step.c % 20, 16, 17, -1, 18, step.c, static_cast<se_word>(static_cast<uintptr_t>(static_cast<uint32_t>(step.c)) << 20), 0};
            e.target = targets[(step.a >> 3) % 8];
        } else if (e.kind == EVENT_CALL) {
            e.target = (step.c & 1) != 0 ? reinterpret_cast<se_word>(&noteCall) : 0;
        } else {
            e.target = step.c;
        }
        g_called_on = nullptr;
        s.instance->sendRawEvent(e);
        if (e.kind == EVENT_CALL && e.target != 0) CHECK(g_called_on == s.instance->link()->instance);
        else CHECK(g_called_on == nullptr);
    }

    void process(Subject& s, int32_t offset, uint16_t raw_count) {
        if (offset >= FRAMES) offset = FRAMES - 1;
        // Any count that stays inside the buffers, and now and then one of 0 or below.
        int32_t count = static_cast<int32_t>(raw_count % (FRAMES - offset + 1));
        if ((raw_count & 0xF000) == 0xF000) count = -static_cast<int32_t>(raw_count & 0xFF);
        for (int32_t p : {PIN_OUT, PIN_R_OUT}) {
            float* b = s.whole(p);
            for (int32_t i = 0; i < STRIDE; ++i) b[i] = fromBits(SENTINEL);
        }
        s.inputs.writable(false);
        s.instance->process(offset, count);
        s.inputs.writable(true);
        if (count > 0) m_samples += count;

        const int32_t written = s.opened && count > 0 ? count : 0;
        for (int32_t p : {PIN_OUT, PIN_R_OUT}) {
            const float* now = s.whole(p);
            for (int32_t i = 0; i < STRIDE; ++i) {
                const int32_t at = i - GUARD;
                const bool inside = at >= offset && at < offset + written;
                CHECK(inside ? !looksLikeSentinel(bits(now[i])) : bits(now[i]) == SENTINEL, p, at);
            }
        }
    }

    void compareTwins() {
        for (int32_t p : {PIN_OUT, PIN_R_OUT}) {
            CHECK(memcmp(m_subjects[0].whole(p), m_twin.whole(p), STRIDE * sizeof(float)) == 0, p);
        }
    }

    // Opening again must forget everything that came before.
    void recovery() {
        Subject& used = m_subjects[0];
        Subject& fresh = m_twin;
        fresh.create(used.options);
        if (bits(used.sample_rate) != bits(44100.0f)) fresh.instance->setSampleRate(used.sample_rate);
        open(used);
        open(fresh);
        // A sounding patch with a pluck on "in"; both get the same buffers' content.
        const float patch[PIN_INPUTS] = {1.0f, 1.5f, 6.0f, 0.1f, 0.45f, 0.0f, 0.99f, 0.3f,
                                         0.9f, 0.2f, 0.9f, 0.1f, 0.2f, 0.3f, 0.5f, 6.0f};
        for (Subject* s : {&used, &fresh}) {
            for (int32_t p = 0; p < PIN_INPUTS; ++p) {
                for (int32_t i = 0; i < FRAMES; ++i) s->pin(p)[i] = patch[p];
            }
            s->pin(PIN_IN)[0] = 1.0f;
            s->pin(PIN_PITCH)[300] = 0.5f; // a jump on the way
        }
        const int32_t blocks[] = {1, 127, 256, 128};
        int32_t offset = 0;
        for (int32_t n : blocks) {
            process(used, offset, static_cast<uint16_t>(n));
            process(fresh, offset, static_cast<uint16_t>(n));
            offset += n;
        }
        for (int32_t p : {PIN_OUT, PIN_R_OUT}) {
            CHECK(memcmp(used.pin(p), fresh.pin(p), 512 * sizeof(float)) == 0, p);
        }
    }

    Program m_program;
    host::HostOptions m_options{};
    Subject m_subjects[SUBJECTS];
    Subject m_twin;
    int32_t m_samples = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run run(data, size);
    run.go();
    return 0;
}
