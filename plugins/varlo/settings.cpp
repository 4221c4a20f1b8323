/*
 * Keeps the connections between the program's own ports and other clients' ports in step with what
 * is remembered of them. readLine() fills the memory from the state file, restore() connects what
 * it can once at the start, observe() then compares each new snapshot with the previous look to
 * learn or forget, and lines() gives the memory back as text. Changes from the panel go through
 * setSource() and choose(), which observe before and after they act. Lines have to be read in
 * before restore() runs, and until it has run observe() leaves the memory alone.
 */
#include "settings.h"

#include <string.h>

#include <algorithm>

namespace varlo_settings {

namespace {

// The state file's keys, one for each of our ports.
const char* const kKeys[kOwnPorts] = {"midi-from", "left-to", "right-to"};

// A JACK port's full name: a client's name, ':', the port's; no longer than JACK allows
// (a client's name and a port's together).
constexpr size_t kLongestName = 320;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// `name` must not refer to an element of `names` itself: std::remove moves elements while it still
// compares them with it.
void erase(std::vector<std::string>& names, const std::string& name) {
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

bool listed(const std::vector<Port>& ports, const std::string& name) {
    for (const Port& p : ports) {
        if (p.name == name) return true;
    }
    return false;
}

// The port `peer` of ours could be connected to is there now.
bool present(const Snapshot& s, int own, const std::string& peer) {
    return listed(own == kMidiIn ? s.sources : s.destinations, peer);
}

// The split is at the first colon, so a port's own name may hold more of them. Without a colon
// this and shortOf() both give the whole name, as npos + 1 wraps to 0.
std::string clientOf(const std::string& port) { return port.substr(0, port.find(':')); }
std::string shortOf(const std::string& port) { return port.substr(port.find(':') + 1); }

Settings* g_standalone = nullptr;

} // namespace

std::vector<Destination> destinationsOf(const std::vector<Port>& inputs) {
    std::vector<Destination> d(1);
    d[0].label = "nowhere";
    std::vector<std::string> clients;
    for (const Port& p : inputs) {
        if (!contains(clients, clientOf(p.name))) clients.push_back(clientOf(p.name));
    }
    // Going client by client pairs a client's ports even when another's stand between them in the
    // list. Five inputs of one client give three rows: 1 + 2, 3 + 4, and 5 for both outputs.
    for (const std::string& client : clients) {
        std::vector<std::string> ports;
        for (const Port& p : inputs) {
            if (clientOf(p.name) == client) ports.push_back(p.name);
        }
        for (size_t i = 0; i < ports.size(); i += 2) {
            Destination pair;
            if (i + 1 < ports.size()) {
                pair.label = client + ": " + shortOf(ports[i]) + " + " + shortOf(ports[i + 1]);
                pair.ports[0] = ports[i];
                pair.ports[1] = ports[i + 1];
            } else {
                pair.label = client + ": " + shortOf(ports[i]) + " (both)";
                pair.ports[0] = pair.ports[1] = ports[i];
            }
            d.push_back(pair);
        }
    }
    return d;
}

int currentDestination(const std::vector<Destination>& destinations, const Snapshot& now) {
    const std::vector<std::string>& left = now.peers[kLeft];
    const std::vector<std::string>& right = now.peers[kRight];
    for (size_t i = 0; i < destinations.size(); ++i) {
        const Destination& d = destinations[i];
        // An empty first port marks nowhere, which needs both outputs free; another row needs
        // exactly one peer on each output. Left connected with right free thus matches no row and
        // gives -1.
        const bool nowhere = d.ports[0].empty();
        if (nowhere ? left.empty() && right.empty()
                    : left.size() == 1 && right.size() == 1 && left[0] == d.ports[0] && right[0] == d.ports[1]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool Settings::readLine(const std::string& line) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    // Split at the first '=' only, so that a port's name may hold one: "left-to=a:b=c" gives the
    // peer "a:b=c".
    const std::string key = line.substr(0, equals), peer = line.substr(equals + 1);
    for (int own = 0; own < kOwnPorts; ++own) {
        if (key != kKeys[own]) continue;
        // Ours, though kept only when it can be a port's name.
        const size_t colon = peer.find(':');
        // Text is needed on both sides of the colon: "a:" has its colon at 1 and a size of 2, so 1
        // + 1 < 2 fails. Skipping names already held keeps each peer once per port.
        if (colon != std::string::npos && colon > 0 && colon + 1 < peer.size() && peer.size() <= kLongestName &&
            !contains(m_memory[own], peer)) {
            m_memory[own].push_back(peer);
        }
        return true;
    }
    return false;
}

std::string Settings::lines() const {
    std::string text;
    for (int own = 0; own < kOwnPorts; ++own) {
        for (const std::string& peer : m_memory[own]) {
            // A name that would break its line cannot be read back.
            if (peer.find_first_of("\r\n") != std::string::npos) continue;
            text += std::string(kKeys[own]) + "=" + peer + "\n";
        }
    }
    return text;
}

void Settings::restore() {
    m_now = m_patchbay.read();
    m_restored = true;
    if (!m_now.jack) return;
    bool connected = false;
    for (int own = 0; own < kOwnPorts; ++own) {
        for (const std::string& peer : m_memory[own]) {
            if (!present(m_now, own, peer) || contains(m_now.peers[own], peer)) continue;
            // connect() stands to the left of || so that it runs for each port; the other way
            // round, the first success would skip the rest.
            connected = m_patchbay.connect(static_cast<Own>(own), peer, true) || connected;
        }
    }
    if (connected) m_now = m_patchbay.read();
    // A remembered port that is there but would not connect is forgotten at the next look,
    // as if it had been disconnected.
    for (int own = 0; own < kOwnPorts; ++own) {
        m_seen[own] = m_now.peers[own];
        for (const std::string& peer : m_memory[own]) {
            if (present(m_now, own, peer) && !contains(m_seen[own], peer)) m_seen[own].push_back(peer);
        }
    }
}

void Settings::observe() {
    const Snapshot s = m_patchbay.read();
    // Without a server there is nothing to learn: the memory stays as it was.
    if (!s.jack || !m_restored) {
        m_now = s;
        return;
    }
    for (int own = 0; own < kOwnPorts; ++own) {
        // A peer that is gone from the port but still listed was disconnected. One that vanished
        // with its client stays in the memory and drops out of m_seen below, so when it comes back
        // unconnected that is not taken for a disconnection.
        for (const std::string& peer : m_seen[own]) {
            if (!contains(s.peers[own], peer) && present(s, own, peer)) erase(m_memory[own], peer);
        }
        for (const std::string& peer : s.peers[own]) {
            if (!contains(m_memory[own], peer)) m_memory[own].push_back(peer);
        }
        m_seen[own] = s.peers[own];
    }
    m_now = s;
}

std::vector<Settings::Source> Settings::sources() const {
    std::vector<Source> list;
    for (const Port& p : m_now.sources) list.push_back({p.name, p.alias, true, contains(m_now.peers[kMidiIn], p.name)});
    // An absent source counts as connected, so a press on its row asks for off, and setSource()
    // then forgets it.
    for (const std::string& peer : m_memory[kMidiIn]) {
        if (!listed(m_now.sources, peer)) list.push_back({peer, "", false, true});
    }
    return list;
}

// Each change starts from what the server shows now, not from the panel's last look.
void Settings::setSource(const std::string& name, bool on) {
    observe();
    if (listed(m_now.sources, name) && m_now.jack) m_patchbay.connect(kMidiIn, name, on);
    // An absent source has nothing to disconnect, so it is forgotten here. If a disconnection
    // fails, the observe() below finds the connection still there and remembers it again.
    if (!on) erase(m_memory[kMidiIn], name);
    observe();
}

void Settings::choose(const Destination& destination) {
    observe();
    if (!m_now.jack) return;
    for (int own = kLeft; own <= kRight; ++own) {
        const std::string& to = destination.ports[own - kLeft];
        for (const std::string& peer : m_now.peers[own]) {
            // Only peers other than `to` are dropped, so choosing the current destination again
            // does not break and remake its connections.
            if (peer != to) m_patchbay.connect(static_cast<Own>(own), peer, false);
        }
        if (!to.empty() && !contains(m_now.peers[own], to)) m_patchbay.connect(static_cast<Own>(own), to, true);
        m_memory[own].clear();
        if (!to.empty()) m_memory[own].push_back(to);
    }
    observe();
}

void Settings::setBufferSize(uint32_t frames) {
    // The result is not used: the snapshot read next shows the size in force.
    m_patchbay.setBufferSize(frames);
    observe();
}

void Settings::enableMidi() {
    m_patchbay.enableMidi();
    observe();
}

Settings* standalone() { return g_standalone; }
void setStandalone(Settings* settings) { g_standalone = settings; }

} // namespace varlo_settings
