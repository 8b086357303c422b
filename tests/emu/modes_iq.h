#pragma once
// Mode S replies as a receiver's raw samples: the message builders and the pulse renderer that the
// sample generator (tools/orvane-modes-gen) and the demodulator tests share.

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace orvane_emu {

// A DF17 extended squitter from `icao` with a random but well-formed payload.
std::vector<uint8_t> makeDF17(uint32_t icao, std::mt19937_64& rng);
// A DF11 all-call reply with the interrogator code `ic` (0..127) folded into the parity.
std::vector<uint8_t> makeDF11(uint32_t icao, uint32_t ic = 0);
// A 56-bit surveillance reply of downlink format 4 whose parity carries the address.
std::vector<uint8_t> makeDF4(uint32_t icao, uint16_t altitude = 0x0c38);

// Pulse intervals of a reply in microseconds from the start of the preamble.
std::vector<std::pair<double, double>> pulses(const std::vector<uint8_t>& bytes);

// Adds one reply to a buffer of complex samples (interleaved I, Q, in sample steps around zero)
// that holds samples [base, base + n) of the stream. Each sample carries the share of its interval
// that a pulse covers. `start` is the fractional sample of the first preamble pulse; `amp` the
// pulse amplitude in sample steps; the carrier turns by `dphase` per sample from `phase`.
struct ReplyRender {
  double start = 0;
  double amp = 0;
  double phase = 0;
  double dphase = 0;
};
void addReply(std::vector<double>& iq, long long base, long long n, const std::vector<uint8_t>& bytes,
              const ReplyRender& r, double samplesPerUs = 2.4);

// Samples a reply spans, with the filter's tail.
double replySpan(double samplesPerUs = 2.4);

// Amplitude in sample steps of a level in dBFS.
double amplitudeOf(double dbfs);

// Unsigned bytes from complex samples: mid-rise quantiser around 127.5, clipped to 0..255.
void quantise(const std::vector<double>& iq, uint8_t* out, size_t count);

}  // namespace orvane_emu
