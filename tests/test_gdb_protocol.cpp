// The debugger's protocol module on a fake core: framing, the commands GDB
// sends, and GDB itself (gdb-multiarch) talking to it over TCP.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "bench_fixture.h"
#include "gdb/rsp_packet.h"
#include "gdb/server.h"
#include "gdb/session.h"
#include "gdb/target_description.h"
#include "gdb_fake_target.h"

namespace {

using namespace sim::gdb;
using testing_gdb::FakeCore;

// ------------------------------------------------------------------ framing

TEST(GdbFraming, ChecksumIsTheSumOfThePayloadModulo256) {
  // The sum is over the payload bytes alone, without $ and #, and is written as two lower-case hex
  // digits. "OK" gives 0x4f + 0x4b = 0x9a. "qSupported" adds up to 0x437, so its 37 shows the
  // carry being dropped.
  EXPECT_EQ(frame(""), "$#00");
  EXPECT_EQ(frame("OK"), "$OK#9a");
  EXPECT_EQ(frame("qSupported"), "$qSupported#37");
}

TEST(GdbFraming, BinaryEscapingRoundTrips) {
  // The explicit length keeps the NUL inside the string: built from the bare literal, it would
  // stop after the 'e' and lose the last two bytes.
  const std::string raw("a#b$c}d*e\x00\xff", 11);
  const std::string escaped = escape_binary(raw);
  // '}' is left out of the search because it is the escape character itself and has to appear in
  // the escaped text.
  EXPECT_EQ(escaped.find_first_of("#$*"), std::string::npos);
  EXPECT_EQ(unescape_binary(escaped), raw);
}

TEST(GdbFraming, HexHelpers) {
  EXPECT_EQ(le_hex(0x12345678, 4), "78563412");
  std::uint64_t v = 0;
  ASSERT_TRUE(parse_le_hex("78563412", v));
  EXPECT_EQ(v, 0x12345678U);
  // Plain numbers are read most significant digit first and in either case, unlike the register
  // and memory bytes above, which come lowest byte first.
  ASSERT_TRUE(parse_number("20000aF0", v));
  EXPECT_EQ(v, 0x20000AF0U);
  EXPECT_FALSE(parse_number("", v));
  EXPECT_FALSE(parse_number("12g", v));
  std::string bytes;
  // An odd number of digits leaves half a byte, so the whole string is refused.
  EXPECT_FALSE(from_hex("abc", bytes));
  EXPECT_FALSE(from_hex("zz", bytes));
}

// One stream and what the reader must make of it; last_payload stays empty when no packet
// completes.
struct ReaderCase {
  const char *what;
  std::string input;
  std::vector<PacketReader::Event> events; // the non-None ones, in order
  std::string last_payload;
};

// Names a case by what it feeds, in test listings as in CTest's names.
void PrintTo(const ReaderCase &c, std::ostream *os) {
  *os << c.what;
}

class GdbReader : public ::testing::TestWithParam<ReaderCase> {};

// Feeding one character at a time shows that the reader carries its state from call to call, so a
// packet may arrive in pieces. The payload is copied as soon as its packet completes, before more
// input reaches the reader.
TEST_P(GdbReader, SplitsTheStream) {
  const ReaderCase &c = GetParam();
  PacketReader r;
  std::vector<PacketReader::Event> seen;
  std::string payload;
  for (char ch : c.input) {
    const auto e = r.feed(ch);
    if (e != PacketReader::Event::None) {
      seen.push_back(e);
      if (e == PacketReader::Event::Packet) {
        payload = r.payload();
      }
    }
  }
  EXPECT_EQ(seen, c.events);
  EXPECT_EQ(payload, c.last_payload);
}

using E = PacketReader::Event;
// Each faulty packet gives exactly one event: the '0' after a non-hex 'z' adds no second one, nor
// does the "#00" after an overflow. A '$' inside an unfinished packet drops what came before, so
// "abc" vanishes without an event. 0x03 means an interrupt only between packets; inside one it
// counts as data, and its checksum is 03.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdbReader,
    ::testing::Values(
        ReaderCase{"good", "$OK#9a", {E::Packet}, "OK"},
        ReaderCase{"upper-case checksum", "$g#67", {E::Packet}, "g"},
        ReaderCase{"bad checksum", "$OK#9b", {E::BadChecksum}, ""},
        ReaderCase{"non-hex checksum", "$OK#z0", {E::BadChecksum}, ""},
        ReaderCase{"acks and interrupt",
                   "+-\x03",
                   {E::Ack, E::Nack, E::Interrupt},
                   ""},
        ReaderCase{"noise, then restart", "xx$abc$OK#9a", {E::Packet}, "OK"},
        ReaderCase{"interrupt byte inside a packet is data",
                   std::string("$\x03#03"),
                   {E::Packet},
                   "\x03"},
        ReaderCase{"too long",
                   "$" + std::string(kMaxPacket + 1, 'a') + "#00",
                   {E::Overflow},
                   ""}),
    [](const auto &info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "bad checksum"
      // becomes "bad_checksum". Two cases that differ only in punctuation would get the same name,
      // which it rejects.
      std::string n = info.param.what;
      for (char &ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
          ch = '_';
        }
      }
      return n;
    });

// ------------------------------------------------------------------ session

class ScriptedChannel : public Channel {
public:
  void send(std::string_view bytes) override {
    out.append(bytes);
  }
  // Counts its own calls: with interrupt_after = 50 the first 50 polls answer no and the 51st
  // answers yes. The default of -1 never interrupts.
  bool interrupt_requested() override {
    ++polls;
    return interrupt_after >= 0 && polls > interrupt_after;
  }
  // The packets sent since the last call, acks dropped.
  std::vector<std::string> packets() {
    // A new reader parses everything sent so far, so a reply with a wrong checksum is missing from
    // the result instead of passing unnoticed. Clearing the buffer afterwards keeps one call's
    // replies out of the next.
    std::vector<std::string> result;
    PacketReader r;
    for (char c : out) {
      if (r.feed(c) == PacketReader::Event::Packet) {
        result.push_back(r.payload());
      }
    }
    out.clear();
    return result;
  }
  std::string out;
  int polls = 0;
  int interrupt_after = -1;
};

class GdbSession : public ::testing::Test {
protected:
  // Sends a packet with acks off and returns the single reply.
  std::string ask(const std::string &payload) {
    session.receive(frame(payload));
    const auto replies = channel.packets();
    EXPECT_EQ(replies.size(), 1U) << payload;
    return replies.empty() ? "<none>" : replies.back();
  }
  void SetUp() override {
    // The OK to this request is thrown away here; left in the buffer, it would count as a second
    // reply to the first ask().
    session.receive(frame("QStartNoAckMode"));
    channel.out.clear();
  }
  // The session works on this core and this channel by reference, so both are declared before it
  // and outlive it.
  FakeCore core;
  ScriptedChannel channel;
  Session session{core, channel};
};

// Uses its own session because the fixture has already switched acks off.
TEST(GdbAcks, AcksUntilNoAckModeAndResendsOnNack) {
  FakeCore core;
  ScriptedChannel channel;
  Session session(core, channel);
  session.receive(frame("qSupported:swbreak+;hwbreak+"));
  ASSERT_EQ(channel.out.substr(0, 1), "+");
  const std::string reply = channel.out.substr(1);
  EXPECT_NE(reply.find("QStartNoAckMode+"), std::string::npos);
  EXPECT_NE(reply.find("qXfer:features:read+"), std::string::npos);
  channel.out.clear();
  session.receive("-"); // the reply got damaged: sent again
  // Only the packet is repeated, byte for byte, without the '+' that preceded it the first time.
  EXPECT_EQ(channel.out, reply);
  channel.out.clear();
  session.receive("$OK#00"); // damaged on the way in
  EXPECT_EQ(channel.out, "-");
  channel.out.clear();
  session.receive(frame("QStartNoAckMode"));
  EXPECT_EQ(channel.out, "+" + frame("OK")); // the switch itself is acked
  EXPECT_FALSE(session.ack_mode());
  channel.out.clear();
  session.receive(frame("?"));
  EXPECT_EQ(channel.out.substr(0, 1), "$");
}

TEST_F(GdbSession, TargetDescriptionNamesTheCortexM4fRegisters) {
  std::string xml;
  // Reads the document in pieces of 0x100 bytes. The first character of a reply says whether more
  // follows ('m') or this was the last piece ('l'). The offset counts unescaped bytes, since it is
  // a position in the document; counting escaped ones would skip text.
  for (std::size_t offset = 0;;) {
    char q[64];
    std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%zx,100",
                  offset);
    const std::string r = ask(q);
    ASSERT_FALSE(r.empty());
    xml += unescape_binary(r.substr(1));
    offset += unescape_binary(r.substr(1)).size();
    if (r[0] == 'l') {
      break;
    }
    ASSERT_EQ(r[0], 'm');
  }
  EXPECT_EQ(xml, cortex_m4f_target_xml());
  for (const char *needle :
       {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "name=\"xpsr\"",
        "name=\"msp\"", "name=\"primask\"", "name=\"d15\"", "name=\"fpscr\"",
        "name=\"control\""}) {
    EXPECT_NE(xml.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), "E00");
}

TEST_F(GdbSession, RegistersReadAndWrite) {
  const std::string g = ask("g");
  // 16 core + xpsr + 6 system registers of 4 bytes, 16 doubles, fpscr.
  EXPECT_EQ(g.size(), 2U * (23 * 4 + 16 * 8 + 4));
  EXPECT_EQ(g.substr(15 * 8, 8), "80000000"); // pc
  // 0x17 is register 23, the first after the 16 core registers, xpsr and the six system registers.
  // 1.0f is 0x3f800000, sent lowest byte first.
  EXPECT_EQ(ask("p17"), "0000803f00000040");  // d0 = s0:1.0, s1:2.0
  EXPECT_EQ(ask("Pf=02010000"), "OK");
  EXPECT_EQ(core.regs[reg::kPc], 0x102U);
  EXPECT_EQ(ask("Pf=0201"), "E01"); // wrong width
  // The registers are numbered 0 to 39 (23 + 16 + 1), so 40 is the first number past the end.
  EXPECT_EQ(ask("p28"), "E01");     // no register 40
  EXPECT_EQ(ask("G" + g), "OK");    // written back as read
  EXPECT_EQ(core.regs[reg::kPc], 0x80U);
  // One byte short: the block has to match the full register set in length.
  EXPECT_EQ(ask("G" + g.substr(2)), "E01");
}

TEST_F(GdbSession, MemoryReadAndWrite) {
  EXPECT_EQ(ask("m80,4"), "00bf00bf");
  EXPECT_EQ(ask("M200,3:aabbcc"), "OK");
  EXPECT_EQ(ask("m200,3"), "aabbcc");
  const std::string binary("\x7d\x03\x23", 3); // }# escaped as }\x03 -> #
  // The length counts decoded bytes: two characters travel, one byte is written. The escaped byte
  // is XORed with 0x20, so 0x03 becomes 0x23.
  EXPECT_EQ(ask("X204,1:" + binary.substr(0, 2)), "OK");
  EXPECT_EQ(core.memory[0x204], '#');
  EXPECT_EQ(ask("X204,0:"), "OK");    // GDB's probe for X support
  // A read that runs over the end is refused whole, not answered with the bytes that do exist.
  EXPECT_EQ(ask("mfff,4"), "E0E");    // past the end
  EXPECT_EQ(ask("M200,2:aa"), "E01"); // length and data disagree
  EXPECT_EQ(ask("m200"), "E01");
}

// One continuous run: each resume starts where the last one stopped, so the order of these lines
// matters. The core starts at 0x80 and a step moves it by one two-byte instruction.
TEST_F(GdbSession, BreakpointsStepAndContinue) {
  EXPECT_EQ(ask("s"), "T05thread:1;");
  EXPECT_EQ(core.regs[reg::kPc], 0x82U);
  EXPECT_EQ(ask("Z0,90,2"), "OK");
  EXPECT_EQ(ask("vCont;c"), "T05thread:1;"); // no swbreak+ from this GDB
  EXPECT_EQ(core.regs[reg::kPc], 0x90U);
  EXPECT_EQ(ask("z0,90,2"), "OK");
  EXPECT_EQ(ask("z0,90,2"), "E01"); // not set any more
  EXPECT_EQ(ask("Z1,a0,2"), "OK");
  EXPECT_EQ(ask("c"), "T05thread:1;");
  EXPECT_EQ(core.regs[reg::kPc], 0xA0U);
  EXPECT_EQ(ask("Z2,800,4"), "OK");
  EXPECT_EQ(ask("vCont;s:1;c"), "T05thread:1;"); // the step decides
  EXPECT_EQ(ask("c"), "T05watch:800;thread:1;");
  EXPECT_EQ(core.counter, 1U);
  // Asking for the stop reason repeats the last one and does not run the core.
  EXPECT_EQ(ask("?"), "T05watch:800;thread:1;");
  // Read and access watchpoints name their kind in the stop reply.
  EXPECT_EQ(ask("z1,a0,2"), "OK");
  // With the breakpoints already gone, swapping one watchpoint for another leaves a single thing
  // that can stop the next continue.
  EXPECT_EQ(ask("z2,800,4"), "OK");
  EXPECT_EQ(ask("Z3,800,4"), "OK");
  EXPECT_EQ(ask("c"), "T05rwatch:800;thread:1;");
  EXPECT_EQ(ask("z3,800,4"), "OK");
  EXPECT_EQ(ask("Z4,800,4"), "OK");
  EXPECT_EQ(ask("c"), "T05awatch:800;thread:1;");
  EXPECT_EQ(core.counter, 3U);
  // An empty reply is the protocol's way of saying "not supported", which differs from the E01 for
  // a malformed request.
  EXPECT_EQ(ask("Z5,800,4"), ""); // no such kind
  EXPECT_EQ(ask("Z0,zz,2"), "E01");
}

TEST_F(GdbSession, StopRepliesNameTheBreakpointKindWhenGdbAsks) {
  ask("qSupported:multiprocess+;swbreak+;hwbreak+");
  ask("Z0,90,2");
  EXPECT_EQ(ask("c"), "T05swbreak:;thread:1;");
  ask("Z1,a0,2");
  EXPECT_EQ(ask("c"), "T05hwbreak:;thread:1;");
}

TEST_F(GdbSession, InterruptHaltsARunningCore) {
  channel.interrupt_after = 50;
  EXPECT_EQ(ask("c"), "T02thread:1;");
  // The 51st poll is the first to say yes, so 51 instructions show one poll for each instruction
  // executed.
  EXPECT_EQ(core.executed, 51U);
  EXPECT_EQ(session.end(), Session::End::None);
}

TEST_F(GdbSession, RunEndingIsReportedAsExit) {
  core.exit_after = 10;
  EXPECT_EQ(ask("c"), "W00");
  EXPECT_EQ(session.end(), Session::End::Exited);
}

TEST_F(GdbSession, MonitorCommandsAreHexEncoded) {
  EXPECT_EQ(ask("qRcmd," + to_hex("time")), to_hex("bench time 0.001000 s\n"));
  EXPECT_EQ(ask("qRcmd," + to_hex("press up")), "OK");
  // An odd digit count cannot be decoded, and the log below shows that this command never reached
  // the core.
  EXPECT_EQ(ask("qRcmd,7"), "E01");
  EXPECT_EQ(core.monitor_log, (std::vector<std::string>{"time", "press up"}));
}

// Malformed packets get an error, never a guess: thread ids that are not
// ours, actions that are not actions, a watchpoint of no bytes.
TEST_F(GdbSession, MalformedPacketsAreRefused) {
  struct Case {
    const char *packet, *reply;
  };
  // Thread 0 means any and -1 all; 1 is the core's only thread, and p1.1 is the same thread with
  // its process. All cases share one session, so a side effect of any of them shows in the checks
  // after the loop.
  const Case cases[] = {
      {"Hg0", "OK"},         {"Hc-1", "OK"},       {"Hg1", "OK"},
      {"Hgp1.1", "OK"},      {"Hzz", "E01"},       {"Hg2", "E01"},
      {"Hgzz", "E01"},       {"Hx1", "E01"},       {"H", "E01"},
      {"vCont;c:zz", "E01"}, {"vCont;x", "E01"},   {"vCont;", "E01"},
      {"vCont;C1", "E01"},   {"vCont;c:2", "E01"}, {"Z2,800,0", "E01"},
      {"Z0,90,0", "E01"},    {"Z1,90,9", "E01"},   {"Z0,90", "E01"},
      {"z2,800,0", "E01"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
  }
  // Has to come before the two valid steps below, which do resume the core.
  EXPECT_EQ(core.resumes, 0) << "no malformed resume ran the core";
  EXPECT_TRUE(core.breaks.empty());
  // Sound ones still work.
  EXPECT_EQ(ask("vCont;s:p1.1;c"), "T05thread:1;");
  EXPECT_EQ(ask("vCont;S05:1"), "T05thread:1;");
}

// A reply of hex never outgrows the packet size GDB was told.
TEST(GdbMemoryReply, HexFitsThePacketSize) {
  // Succeeds for any address and length, so only the session itself can limit the size of the
  // reply.
  struct Wide : FakeCore {
    bool read_memory(std::uint32_t, std::span<std::uint8_t> out) override {
      std::fill(out.begin(), out.end(), 0xA5);
      return true;
    }
  } core;
  ScriptedChannel channel;
  Session session(core, channel);
  session.receive(frame("QStartNoAckMode"));
  channel.packets();
  for (const char *packet : {"m0,10", "m0,2000", "m0,2001", "m0,4000"}) {
    session.receive(frame(packet));
    const auto replies = channel.packets();
    ASSERT_EQ(replies.size(), 1U);
    const std::string &r = replies[0];
    EXPECT_LE(r.size(), kMaxPacket) << packet;
    // A shortened reply still ends on a whole byte.
    EXPECT_EQ(r.size() % 2, 0U);
    EXPECT_EQ(r.substr(0, 4), "a5a5");
  }
  session.receive(frame("m0,10"));
  EXPECT_EQ(channel.packets()[0].size(), 0x20U) << "two digits a byte";
}

// GDB's numbers: a bus error is SIGBUS (10), which Linux numbers 7 and GDB
// reads as SIGEMT.
TEST(GdbSignals, StopRepliesUseGdbsNumbers) {
  EXPECT_EQ(kSigInt, 2);
  EXPECT_EQ(kSigTrap, 5);
  EXPECT_EQ(kSigAbrt, 6);
  EXPECT_EQ(kSigBus, 10);
  EXPECT_EQ(kSigSegv, 11);
}

// With a map, GDB is offered it, reads it in parts, and programs flash
// through the target's erase and write.
TEST(GdbMemoryMap, IsOfferedAndFlashPacketsReachTheTarget) {
  // Logs every call, so the test can compare the decoded arguments and their order. Erasing
  // succeeds only at 0x800, which lets a refusal by the target be told from a packet that never
  // parsed.
  struct Mapped : FakeCore {
    std::string memory_map() override {
      return std::string(300, 'x') + "<memory-map/>";
    }
    bool flash_erase(std::uint32_t a, std::uint32_t l) override {
      log.push_back("erase " + std::to_string(a) + "," + std::to_string(l));
      return a == 0x800;
    }
    bool flash_write(std::uint32_t a,
                     std::span<const std::uint8_t> d) override {
      log.push_back("write " + std::to_string(a) + ":" +
                    std::string(d.begin(), d.end()));
      return true;
    }
    bool flash_done() override {
      log.push_back("done");
      return true;
    }
    std::vector<std::string> log;
  } core;
  ScriptedChannel channel;
  Session session(core, channel);
  auto ask = [&](const std::string &p) {
    session.receive(frame(p));
    const auto r = channel.packets();
    return r.empty() ? std::string("<none>") : r.back();
  };
  ask("QStartNoAckMode");
  EXPECT_NE(ask("qSupported:swbreak+").find("qXfer:memory-map:read+"),
            std::string::npos);
  const std::string first = ask("qXfer:memory-map:read::0,100");
  ASSERT_EQ(first[0], 'm');
  // The 'm' and 0x100 characters of the map. The map has 300 + 13 characters, so the second part
  // starts with the 44 'x' that remain after 256.
  EXPECT_EQ(first.size(), 0x101U);
  EXPECT_EQ(ask("qXfer:memory-map:read::100,100"),
            "l" + std::string(44, 'x') + "<memory-map/>");
  EXPECT_EQ(ask("qXfer:memory-map:read::zz"), "E00");
  EXPECT_EQ(ask("vFlashErase:800,800"), "OK");
  // Longer than a packet, as `load` asks for a whole image.
  EXPECT_EQ(ask("vFlashErase:08000000,00007000"), "E01");
  EXPECT_EQ(ask("vFlashErase:400,800"), "E01");
  EXPECT_EQ(ask("vFlashErase:800"), "E01");
  // Binary data, escaped as in X packets: }] is '}'.
  EXPECT_EQ(ask("vFlashWrite:800:ab}]"), "OK");
  EXPECT_EQ(ask("vFlashWrite:zz:ab"), "E01");
  EXPECT_EQ(ask("vFlashDone"), "OK");
  // The erases at 0x08000000 and 0x400 were refused by the target and so are logged; the packets
  // with a missing length or a bad address are not.
  EXPECT_EQ(core.log, (std::vector<std::string>{
                          "erase 2048,2048", "erase 134217728,28672",
                          "erase 1024,2048", "write 2048:ab}", "done"}));
  // A target without a map offers none.
  FakeCore plain;
  // The channel can be shared because ask() has emptied it: what is searched below comes from this
  // session alone.
  Session other(plain, channel);
  other.receive(frame("qSupported:swbreak+"));
  EXPECT_EQ(channel.out.find("memory-map"), std::string::npos);
}

struct EndCase {
  const char *packet;
  bool ok_reply;
  Session::End end;
  bool detached, killed;
};

void PrintTo(const EndCase &c, std::ostream *os) {
  *os << "packet " << c.packet;
}

class GdbSessionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(GdbSessionEnd, EndsTheSession) {
  const EndCase &c = GetParam();
  FakeCore core;
  ScriptedChannel channel;
  Session session(core, channel);
  session.receive(frame(c.packet));
  const auto replies = channel.packets();
  // 'k' gets no reply at all, so an empty list counts as no OK.
  EXPECT_EQ(!replies.empty() && replies[0] == "OK", c.ok_reply);
  EXPECT_EQ(session.end(), c.end);
  EXPECT_EQ(core.detached, c.detached);
  EXPECT_EQ(core.killed, c.killed);
  session.receive(frame("g")); // nothing after the end
  EXPECT_TRUE(channel.packets().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GdbSessionEnd,
    ::testing::Values(EndCase{"D", true, Session::End::Detached, true, false},
                      EndCase{"k", false, Session::End::Killed, false, true},
                      EndCase{"vKill;1", true, Session::End::Killed, false,
                              true}));

TEST(GdbSessionDrop, ALostConnectionDetaches) {
  FakeCore core;
  ScriptedChannel channel;
  Session session(core, channel);
  session.disconnected();
  EXPECT_TRUE(core.detached);
  EXPECT_EQ(session.end(), Session::End::Disconnected);
}

// --------------------------------------------------------- GDB on the fake

bool have_gdb() {
  return std::system("gdb-multiarch --version >/dev/null 2>&1") == 0;
}

std::string run_command(const std::string &cmd, int &status) {
  return testing_bench::run_shell(cmd + " 2>&1", status);
}

TEST(GdbOverTcp, GdbMultiarchAcceptsTheDescriptionAndDrivesTheCore) {
  if (!have_gdb()) {
    GTEST_SKIP() << "gdb-multiarch is not installed";
  }
  FakeCore core;
  Server server;
  std::string why;
  // Port 0 lets the system pick a free one, read back through port(). Listening before the thread
  // starts means GDB can connect even if serve() has not been reached yet.
  ASSERT_TRUE(server.listen(0, why)) << why;
  Session::End end = Session::End::None;
  std::thread serving([&] { end = server.serve(core); });
  // GDB numbers printed values in order, so adding or moving a 'p' command shifts the $1 to $8
  // expected below. The watchpoint is number 2 because the breakpoint took 1.
  const std::string cmd =
      "gdb-multiarch -nx -batch -ex 'set confirm off' -ex 'target remote "
      "127.0.0.1:" +
      std::to_string(server.port()) +
      "' -ex 'p/x $pc' -ex 'p $s0' -ex 'p $s1' -ex 'p/x $xpsr' -ex 'p/x $msp' "
      "-ex 'stepi' -ex 'p/x $pc' -ex 'break *0x90' -ex 'continue' -ex 'p/x "
      "$pc' -ex 'watch *(int *)0x800' -ex 'continue' -ex 'monitor time' "
      "-ex 'set var $r3 = 0x1234' -ex 'p/x $r3' -ex 'x/2xh 0x80' -ex detach";
  int status = 0;
  const std::string out = run_command(cmd, status);
  // The serving thread writes end and the core's registers, so both are read only after the join.
  serving.join();
  EXPECT_EQ(status, 0) << out;
  for (const char *needle :
       {"$1 = 0x80", "$2 = 1", "$3 = 2", "$4 = 0x1000000", "$5 = 0x1000",
        "$6 = 0x82", "$7 = 0x90", "Hardware watchpoint 2: *(int *)0x800",
        "New value = 1", "bench time 0.001000 s", "$8 = 0x1234",
        "0xbf00\t0xbf00", "(Remote target) detached"}) {
    EXPECT_NE(out.find(needle), std::string::npos) << needle << "\n" << out;
  }
  EXPECT_EQ(end, Session::End::Detached);
  EXPECT_EQ(core.regs[3], 0x1234U);
}

} // namespace
