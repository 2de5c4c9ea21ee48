/*
 * Turns board replies into numbers, labels and table rows, and works out bit positions and clock
 * dividers, without touching Python objects. Bounds are normalised first and bytes are read
 * afterwards, so negative positions work as they do in Python. Failures take two forms: bad
 * indexes and status bits throw, while the divider calculation returns a fault code for its caller
 * to turn into an error. The functions share no mutable state and can be called in any order.
 */
#include "awg_codec.hpp"

#include <cmath>

namespace tesk::awg {

namespace {
// Maps a Python-style bound into 0..size. With size 10, -3 becomes 7, -12 becomes 0 and 15 becomes
// 10.
std::int64_t clamp_bound(std::int64_t at, std::int64_t size) noexcept {
    if (at < 0) {
        at += size;
        return at < 0 ? 0 : at;
    }
    return at > size ? size : at;
}
}  // namespace

View slice(const View& reply, std::int64_t start, std::int64_t stop) noexcept {
    const auto size = static_cast<std::int64_t>(reply.size);
    start = clamp_bound(start, size);
    stop = clamp_bound(stop, size);
    // A reversed range must stop here, because a negative difference cast to size_t would become a
    // huge length. The clamped start keeps the pointer within the reply or one past its end.
    if (stop <= start) return View(reply.data + start, 0);
    return View(reply.data + start, static_cast<std::size_t>(stop - start));
}

std::uint8_t item(const View& reply, std::int64_t i) {
    const auto size = static_cast<std::int64_t>(reply.size);
    // For a 70-byte reply -1 reads byte 69, while -71 is still negative after the shift and is
    // refused.
    const std::int64_t at = i < 0 ? i + size : i;
    if (at < 0 || at >= size)
        throw bytes::OutOfRange("reply index " + std::to_string(i) + " out of range for a " + std::to_string(size) +
                                "-byte reply");
    return reply.data[at];
}

std::uint64_t le(const View& bytes) noexcept { return bytes.le_present(0, bytes.size); }

std::string length_warning(std::size_t got, std::size_t expected) {
    return "readback返回包数据帧长度异常：" + std::to_string(got) + ",应为" + std::to_string(expected);
}

std::string label(std::int64_t at) { return "D(" + std::to_string(at) + ")"; }

std::string label(std::int64_t first, std::int64_t last) {
    return "D(" + std::to_string(first) + "-" + std::to_string(last) + ")";
}

// The order matters: kFirstShownField is an index into this array and must keep pointing at BUILD,
// so an entry added before BUILD has to move it too.
const std::array<ReadBackField, 11> kReadBackFields = {{
    {"UDP_IP", nullptr, "UDP_IP_READBACK", 4, Read::reversed_list},
    {"TRIGGER_CNT", nullptr, "TRIGGER_CNT", 2, Read::little_endian},
    {"BUILD", "READBACK_OFFSET", "BUILD", 1, Read::single_byte},
    {"SYNC_FAIL", "READBACK_OFFSET", "SYNC_FAIL", 1, Read::single_byte},
    {"FAIL_TIME", "READBACK_OFFSET", "FAIL_TIME", 2, Read::little_endian},
    {"CNT_VALUE_OUT", "READBACK_OFFSET", "CNT_VALUE_OUT", 2, Read::little_endian},
    {"MEM_OUT_CNTA", "READBACK_OFFSET", "MEM_OUT_CNTA", 2, Read::little_endian},
    {"MEM_OUT_CNTB", "READBACK_OFFSET", "MEM_OUT_CNTB", 2, Read::little_endian},
    {"MEM_OUT_CNTC", "READBACK_OFFSET", "MEM_OUT_CNTC", 2, Read::little_endian},
    {"MEM_OUT_CNTD", "READBACK_OFFSET", "MEM_OUT_CNTD", 2, Read::little_endian},
    {"LED_SHIN_CNT", "READBACK_OFFSET", "LED_SHIN_CNT", 4, Read::little_endian},
}};

// Bits go in pairs, one pair per channel: bit / 2 is the channel, an even bit means positive
// overflow and an odd one negative. Bit 5 is therefore the negative overflow of channel 2.
const char* overflow_message(bool fir, int bit) {
    // Fixed texts, as the board documentation words them (FIR bit 0 is the short one).
    static const char* const iir[8] = {
        "channel-0 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
        "channel-0 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
        "channel-1 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
        "channel-1 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
        "channel-2 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
        "channel-2 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
        "channel-3 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
        "channel-3 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
    };
    static const char* const fir_texts[8] = {
        "channel-0 FIR滤波计算后的DAC数据大于7FFF",
        "channel-0 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
        "channel-1 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF",
        "channel-1 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
        "channel-2 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF",
        "channel-2 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
        "channel-3 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF",
        "channel-3 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
    };
    // The test has to come before the lookup, since both tables have exactly eight entries.
    if (bit < 0 || bit > 7) throw std::out_of_range("status bit " + std::to_string(bit) + " is not 0..7");
    return fir ? fir_texts[bit] : iir[bit];
}

// Key 8 gives n2 = 2, hence byte 2 and mask 2; key 22 gives n2 = 16, hence byte 3 and mask 1. An
// odd key shares the bit of the even key below it, because the cast drops the half: 7 lands where
// 6 does.
EnableBit enable_bit(std::int64_t key) noexcept {
    const double n2 = static_cast<double>(key - 6);
    const auto byte = static_cast<std::int64_t>(std::trunc(n2 / 16.0));
    // floored float modulo (the sign of the divisor), so keys the range check would refuse land where
    // they always have when assertions are off
    double bit = std::fmod(n2 / 2.0, 8.0);
    // fmod keeps the sign of the dividend, and a negative value must not reach the unsigned cast
    // and the shift. Key 4 gives -1 here and so becomes bit 7.
    if (bit < 0) bit += 8.0;
    return {byte + 2, 1u << static_cast<unsigned>(bit)};
}

// The 1~1045 in this text repeats the limits tested in clkout_divider, so the two must change
// together.
const char* const kDividerRangeMessage =
    "各输出通道的始终频率配置：\n当前PLL的VCO频率固定为2500MHz，故输出时钟可配置的频率范围为2500MHz/(1~1045)。";

// 400 MHz gives 6.25 and so divider 6. Zero is caught before the division, and NaN and infinity
// before the truncation, so the final cast only sees a value in 1..1045. Negative frequencies and
// those above 2.5 GHz truncate to less than 1 and come back as out_of_range.
Divider clkout_divider(double freq) noexcept {
    constexpr double kVcoHz = 2.5e9;
    constexpr double kMaxDivider = 1045;
    if (freq == 0) return {0, DividerFault::zero_division};
    const double q = kVcoHz / freq;
    if (std::isnan(q)) return {0, DividerFault::not_a_number};
    if (std::isinf(q)) return {0, DividerFault::infinite};
    const double divider = std::trunc(q);
    if (divider < 1 || divider > kMaxDivider) return {0, DividerFault::out_of_range};
    return {static_cast<long>(divider), DividerFault::none};
}

std::vector<Row> pulse_rows(const View& reply) {
    std::vector<Row> rows;
    // 20 ODELAY rows, 20 DELAY rows and the 6 status rows at the end.
    rows.reserve(46);
    for (int i = 0; i < 20; ++i) rows.push_back({label(i), "ODELAY" + std::to_string(i + 1), reply.u8(i)});
    // DELAY1..6 at 20..43, DELAY7..20 after the status bytes, at 57..112
    for (int n = 1; n <= 20; ++n) {
        // DELAY6 starts at 40 and DELAY7 at 57; DELAY20 starts at 109 and ends on byte 112, the
        // last of a kPulseReplyLen reply.
        const std::size_t at = n <= 6 ? 20 + 4 * (n - 1) : 57 + 4 * (n - 7);
        rows.push_back({label(at, at + 4), "DELAY" + std::to_string(n), reply.le(at, 4)});
    }
    rows.push_back({label(44, 45), "START_UP", reply.u8(44)});
    rows.push_back({label(46, 47), "START_END", reply.u8(46)});
    rows.push_back({label(51), "BUILD", reply.u8(51)});
    rows.push_back({label(52), "SYNC_FAIL", reply.u8(52)});
    // two bytes each, as in the register readback reply; the labels keep their long-standing text
    rows.push_back({label(53, 54), "FAIL_TIME", reply.le(53, 2)});
    rows.push_back({label(55, 56), "CNT_VALUE_OUT", reply.le(55, 2)});
    return rows;
}

}  // namespace tesk::awg
