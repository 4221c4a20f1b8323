// The settings' patchbay on the framework's jackbridge, which loads libjack when the
// program starts, or stands in for JACK with the system's default audio device (RtAudio)
// when no server runs. Called on the window's thread only.
#include "settings_jack.h"

#include <atomic>
#include <string>
#include <vector>

#include "DistrhoStandaloneUtils.hpp"
#include "settings.h"

namespace varlo_settings {

namespace {

// Each call of the interface first checks that a client is attached and the server has not gone,
// and otherwise gives an empty snapshot or false. read() also stores our ports' full names in
// m_own, which connect() needs: until a read() has found a server, connect() returns false.
class JackPatchbay final : public Patchbay {
public:
    Snapshot read() override {
        Snapshot s;
        if (m_client == nullptr || m_gone.load()) return s;
        // `jack` stays false on this path, so Settings leaves the remembered connections as they
        // are while native audio runs.
        if (DISTRHO::isUsingNativeAudio()) {
            s.native = true;
            s.rate = jackbridge_get_sample_rate(m_client);
            s.buffer = DISTRHO::getBufferSize();
            s.buffer_changes = DISTRHO::supportsBufferSizeChanges();
            s.midi_supported = DISTRHO::supportsMIDI();
            s.midi_enabled = DISTRHO::isMIDIEnabled();
            return s;
        }
        s.jack = true;
        s.rate = jackbridge_get_sample_rate(m_client);
        s.buffer = jackbridge_get_buffer_size(m_client);
        s.buffer_changes = true;
        // The name JACK gave us (it adds a number when the first is taken).
        const char* client = jackbridge_get_client_name(m_client);
        // The colon belongs to the prefix: without it the ports of a client "synth2" would be
        // taken for those of "synth".
        const std::string mine = std::string(client != nullptr ? client : "") + ":";
        s.sources = others(JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, mine);
        s.destinations = others(JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, mine);
        const std::vector<std::string> outputs = ours(JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, mine);
        // The MIDI input is looked up by its short name, the outputs are the first two audio
        // outputs listed for our client. An output that is not there is "", and the loop below
        // leaves its peers empty.
        const std::string own[kOwnPorts] = {mine + "events-in", outputs.size() > 0 ? outputs[0] : "", outputs.size() > 1 ? outputs[1] : ""};
        for (int i = 0; i < kOwnPorts; ++i) {
            jack_port_t* port = own[i].empty() ? nullptr : jackbridge_port_by_name(m_client, own[i].c_str());
            if (port == nullptr) continue;
            // From the server itself, so that a connection just made shows at once.
            const char** peers = jackbridge_port_get_all_connections(m_client, port);
            // A null array means no connections. The names are copied into the snapshot before the
            // array is freed.
            for (const char** p = peers; p != nullptr && *p != nullptr; ++p) s.peers[i].push_back(*p);
            jackbridge_free(peers);
        }
        m_own[0] = own[0];
        m_own[1] = own[1];
        m_own[2] = own[2];
        return s;
    }

    bool connect(Own own, const std::string& peer, bool on) override {
        if (m_client == nullptr || m_gone.load() || DISTRHO::isUsingNativeAudio() || m_own[own].empty()) return false;
        const std::string& mine = m_own[own];
        // JACK wants the port that sends first: for our MIDI input that is the peer, for our audio
        // outputs it is our own port.
        const char* from = own == kMidiIn ? peer.c_str() : mine.c_str();
        const char* to = own == kMidiIn ? mine.c_str() : peer.c_str();
        return on ? jackbridge_connect(m_client, from, to) : jackbridge_disconnect(m_client, from, to);
    }

    bool setBufferSize(uint32_t frames) override {
        if (m_client == nullptr || m_gone.load()) return false;
        if (DISTRHO::isUsingNativeAudio()) return DISTRHO::supportsBufferSizeChanges() && DISTRHO::requestBufferSizeChange(frames);
        return jackbridge_set_buffer_size(m_client, frames);
    }

    bool enableMidi() override {
        if (m_client == nullptr || m_gone.load() || !DISTRHO::isUsingNativeAudio()) return false;
        // MIDI is requested only while it is supported and still off, so a call made when it is
        // already on returns false without a new request.
        return DISTRHO::supportsMIDI() && !DISTRHO::isMIDIEnabled() && DISTRHO::requestMIDI();
    }

    jack_client_t* m_client = nullptr;
    // Set through jackGone() from JACK's own thread and read on the window's, hence atomic;
    // jackGone() does not touch m_client.
    std::atomic<bool> m_gone{false};

private:
    // Ports of a type and direction, of other clients or of ours, in the server's order.
    std::vector<Port> others(const char* type, uint64_t flags, const std::string& mine) {
        std::vector<Port> found;
        const char** ports = jackbridge_get_ports(m_client, nullptr, type, flags);
        for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
            // compare() takes no more characters than the name has, so a name shorter than the
            // prefix is simply unequal.
            if (std::string(*p).compare(0, mine.size(), mine) == 0) continue;
            found.push_back({*p, aliasOf(*p)});
        }
        jackbridge_free(ports);
        return found;
    }

    std::vector<std::string> ours(const char* type, uint64_t flags, const std::string& mine) {
        std::vector<std::string> found;
        const char** ports = jackbridge_get_ports(m_client, nullptr, type, flags);
        for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
            if (std::string(*p).compare(0, mine.size(), mine) == 0) found.push_back(*p);
        }
        jackbridge_free(ports);
        return found;
    }

    std::string aliasOf(const char* name) {
        jack_port_t* port = jackbridge_port_by_name(m_client, name);
        const int size = jackbridge_port_name_size();
        if (port == nullptr || size <= 0) return "";
        // JACK can fill in two aliases, so both buffers must be there though only the first is
        // used. The extra byte leaves room for the closing zero.
        std::vector<char> first(static_cast<size_t>(size) + 1, '\0'), second(static_cast<size_t>(size) + 1, '\0');
        char* aliases[2] = {first.data(), second.data()};
        return jackbridge_port_get_aliases(port, aliases) > 0 ? std::string(first.data()) : "";
    }

    std::string m_own[kOwnPorts];
};

JackPatchbay& patchbay() {
    static JackPatchbay p;
    return p;
}

Settings& settings() {
    // Built on first use and after the patchbay it refers to, so it is also destroyed before it.
    static Settings s(patchbay());
    return s;
}

} // namespace

void attachJack(jack_client_t* client) {
    // The client is in place before standalone() begins to return the settings, so a first read
    // through them finds it.
    patchbay().m_client = client;
    setStandalone(&settings());
}

void jackGone() { patchbay().m_gone.store(true); }

void closingJack() {
    if (standalone() == nullptr) return;
    // The last look has to come before the client is dropped: with a null client read() shows no
    // server, and observe() would learn nothing. The memory itself stays, ready for lines().
    settings().observe();
    patchbay().m_client = nullptr;
}

} // namespace varlo_settings
