// Microtuning: the pitch of each of the 128 keys, from a Scala scale (.scl) and its
// keyboard mapping (.kbm), or as the MIDI Tuning Standard's messages change it.
//
// Pitches are semitones from A4 (key 69 at 440 Hz) in double; the instrument puts them on
// the string's "pitch" pin as 0.5 + semitones / 120 (1 V per octave, 5 V at A4). Equal
// temperament is the key number less 69 exactly, so a table of it plays the very bits of
// the untuned instrument. Every number comes from IEEE operations alone (the log2 below,
// a decimal reader of our own): the same table on every build and in every locale.
#ifndef INSTRUMENT_TUNING_H
#define INSTRUMENT_TUNING_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

namespace instrument {

constexpr int kKeys = 128;

struct KeyTable {
    double semitones[kKeys]; // from A4; an unmapped key keeps its equal-tempered pitch
    bool mapped[kKeys];      // false: the key plays nothing
    static KeyTable equal(); // twelve-tone equal temperament, A4 at 440 Hz, every key mapped
};

// log2(x) for a finite x > 0, from frexp and the series of atanh: within a few units in
// the last place, exact for powers of two, and the same bits on every platform.
double log2Exact(double x);

// A Scala scale: the cents of degrees 1 to n (degree 0 is the 1/1); the last is the period.
struct Scale {
    std::string description;
    std::vector<double> cents;
};

// A Scala keyboard mapping. `reference_semitones` is the reference note's pitch from A4.
struct KeyboardMap {
    int size = 0; // keys before the pattern repeats; 0 is linear (key - middle = degree)
    int first = 0, last = 127;
    int middle = 60;                   // the key of the pattern's first entry
    int reference = 60;                // the key whose pitch is given
    double reference_semitones = -9.0; // without a file: degree 0 on middle C, at its equal-tempered pitch
    int octave_degree = 0;             // the degree one pattern further up adds; 0 is the scale's period
    std::vector<int> entries;          // scale degrees, -1 for an unmapped key ("x")
    int reference_line = 0;            // for the message when the reference key is unmapped
};

// Text of a file named `name` (for the messages). False, with the reason naming the file
// and the line, on anything the formats do not allow.
bool parseScale(const std::string& text, const std::string& name, Scale& scale, std::string& error);
bool parseKeyboardMap(const std::string& text, const std::string& name, KeyboardMap& map, std::string& error);
// Every key's pitch; false (the reference key unmapped) leaves `keys` as it was.
bool buildKeyTable(const Scale& scale, const KeyboardMap& map, const std::string& map_name, KeyTable& keys,
                   std::string& error);
// Reads the files (kbm_path "" for the default mapping) and builds the table.
bool readTuning(const std::string& scl_path, const std::string& kbm_path, KeyTable& keys, std::string& error);

// A MIDI Tuning Standard message, F0 .. F7 whole: the real-time single note tuning change
// (F0 7F dd 08 02 ...) and the scale/octave tuning in its 1-byte and 2-byte forms,
// real-time or not (F0 7F/7E dd 08 08/09 ...), for any device id. True when it changed
// `keys`; anything else (another message, a wrong length, a byte out of range) leaves them
// as they were. No allocation: this runs on the playing thread.
bool applyTuningMessage(const uint8_t* message, int size, KeyTable& keys);

// Hands a table from a loading thread to the playing thread. The playing thread never
// waits: take() finds a table or not. offer() replaces a table not yet taken, and waits
// only while take() copies one (a kilobyte).
class TuningMailbox {
public:
    void offer(const KeyTable& keys); // any thread but the playing one
    bool take(KeyTable& keys);        // the playing thread

private:
    enum {
        EMPTY,
        WRITING,
        FULL,
        TAKING
    };
    std::atomic<int> m_state{EMPTY};
    KeyTable m_keys;
};

} // namespace instrument

#endif
