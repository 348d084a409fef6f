// The early console: choosing the serial port, the VGA screen, and the reporting routines.
#include "unpacker/console.h"

#include <gmock/gmock.h>

#include "tests/fakes/loader.h"

namespace boot {
namespace {

using fake::cpu;
using fake::port_write;
using testing::ElementsAre;

// Drives the early console on a fake machine and checks what reached the UART registers, the
// screen memory and the I/O ports. Each test prepares a command line or a screen, runs the setup
// routine and then writes text or halts. The machine state is reached through cpu(), so whatever a
// setup step did to the ports is still recorded when the text is written.
TEST(SerialOption, ChoosesPortAndRate) {
  const struct {
    const char* line;
    u16 port;
    int baud;
  } cases[] = {
      {"earlyprintk=serial", 0x3f8, 9600},
      {"earlyprintk=serial,0x2f8,115200", 0x2f8, 115200},
      {"earlyprintk=serial,0x0,115200", 0x3f8, 9600},
      {"earlyprintk=serial,ttyS1,57600", 0x2f8, 57600},
      {"earlyprintk=serial,38400", 0x3f8, 38400},
      {"earlyprintk=,ttyS1", 0x2f8, 9600},
      {"earlyprintk=ttyS2,300", 0x3f8, 300},
      {"earlyprintk=12345,115200 earlyprintk=ttyS", 0x3f8, 9600},  // the earlier value lies behind the NUL
      {"earlyprintk=ttyS0,0x0000000000000000000012c00", 0x3f8, 0x12c},  // cut to 31 characters
      {"earlyprintk=ttyS1 console=uart,io,0x3e8,57600", 0x2f8, 9600},
      {"earlyprintk=vga console=uart,io,0x3e8,57600", 0x3e8, 57600},
      {"earlyprintk= console=uart8250,io,1000,0", 0x3e8, 9600},
      {"console=uart8250,io,0x00000000000000000003e8,57600", 0x3e8, 57600},
      {"console=uart,io,0x2f8", 0x2f8, 19200},  // the rate that the port already has
      {"console=uart,io,0x3f8", 0x3f8, 9600},   // its divisor reads as 0
      {"console=uart,io,0", 0, 0},
      {"console=ttyS0", 0, 0},
  };
  for (auto [line, port, baud] : cases) {
    SCOPED_TRACE(line);
    const fake::loader machine(line);
    // Starting from values other than zero makes the zeros expected below proof that setup wrote
    // these registers.
    for (auto& [base, uart] : cpu().uarts) uart.interrupt_enable = 0x0f, uart.fifo_control = 0xc7;
    // 115200 / 6 = 19200, the rate expected of the row that names 0x2f8 without a rate.
    cpu().uarts[0x2f8].divisor = 6;
    serial_console_setup();
    console_write_string("a\n");
    // Port 0 marks the rows that choose no port: neither setup nor the text may touch any port.
    if (port == 0) {
      EXPECT_THAT(cpu().port_writes, testing::IsEmpty());
      continue;
    }
    const fake::uart& uart = cpu().uarts[port];
    EXPECT_EQ(uart.sent, "a\r\n");
    // The divisor is what the port holds: 57600 baud gives 2, 9600 gives 12 and 300 gives 384.
    EXPECT_EQ(uart.divisor, 115200 / baud);
    EXPECT_EQ(uart.line_control, 3);
    EXPECT_EQ(uart.modem_control, 3);
    EXPECT_EQ(uart.interrupt_enable, 0);
    EXPECT_EQ(uart.fifo_control, 0);
  }
}

// Being a loader itself, the fixture gives each test a fresh machine, with bp and console() at
// hand.
struct Console : testing::Test, fake::loader {
  // Three lines of four cells, full of '.' with the attribute '*'.
  std::span<u8> start_screen(u32 memory, u8 mode, u8 x, u8 y) {
    bp.screen_info = {
        .orig_x = x, .orig_y = y, .orig_video_mode = mode, .orig_video_cols = 4, .orig_video_lines = 3};
    vga_console_setup(bp.screen_info);
    // Twelve cells of two bytes take 24 bytes. The last two lie behind the screen and must keep
    // their ".*", which shows any write past its end.
    const std::span<u8> screen(&cpu().low_memory[memory], 26);
    for (size_t i = 0; i < screen.size(); i++) screen[i] = i % 2 == 0 ? '.' : '*';
    return screen;
  }
};

// The wait gives up after 65535 status reads, with a pause between each two, and the character is
// sent all the same.
TEST_F(Console, AStuckTransmitterDelaysButDoesNotBlock) {
  start_console();
  cpu().uarts[0x3f8].transmitter_stuck = true;
  console_write_string("x");
  EXPECT_EQ(console(), "x");
  EXPECT_EQ(cpu().uarts[0x3f8].status_reads, 65535U);
  EXPECT_EQ(cpu().pauses, 65534U);
}

// Only an empty holding register counts: neither the receive side's bits nor the shift register.
TEST(SerialConsole, WaitsForTheHoldingRegisterAlone) {
  const struct {
    unsigned holding_reads, shifting_reads;
    u8 receive_status;
  } cases[] = {{0, 0, 0}, {3, 0, 0x1f}, {2, 1000, 0x01}, {0, 1000, 0x1e}, {5, 2, 0x0b}};
  for (auto [holding_reads, shifting_reads, receive_status] : cases) {
    SCOPED_TRACE(holding_reads);
    const fake::loader machine;
    fake::loader::start_console();
    fake::uart& uart = cpu().uarts[0x3f8];
    // Reads made while the console was started are left out of the count.
    const unsigned reads_before = uart.status_reads;
    uart.holding_reads = holding_reads;
    uart.shifting_reads = shifting_reads;
    uart.receive_status = receive_status;
    console_write_string("ab\n");
    EXPECT_EQ(machine.console(), "ab\n");
    EXPECT_EQ(uart.overruns, 0U);
    // The newline goes out as two characters, so four are sent. The other three each read the
    // status holding_reads + 1 times: with 3 that makes 1 + 3 * 4 = 13, whatever the shift
    // register or the receive bits say.
    EXPECT_EQ(uart.status_reads - reads_before, 1 + 3 * (holding_reads + 1));  // the first finds it empty
  }
}

TEST_F(Console, VgaWrapsScrollsAndLeavesTheCursorInTheBlock) {
  const auto screen = start_screen(0xb8000, 3, 2, 1);
  // This is the attribute of the last cell. Scrolling copies attributes upwards but blanks only
  // the characters of the last line, so the '#' ends up on all three lines.
  screen[23] = '#';
  // 'b' fills its line and wraps to the last one, and the newline then scrolls. 'f' fills the last
  // line and scrolls again, which drops "ab". '1' leaves the cursor at cell 2 * 4 + 1 = 9.
  console_write_string("ab\ncdef1");
  EXPECT_EQ(std::string(screen.begin(), screen.end()), ".*.*.*.#c*d*e*f#1* * * #.*");
  EXPECT_EQ(bp.screen_info.orig_x, 1);
  EXPECT_EQ(bp.screen_info.orig_y, 2);
  EXPECT_THAT(cpu().port_writes, ElementsAre(port_write{0x3d4, 14}, port_write{0x3d5, 0},
                                             port_write{0x3d4, 15}, port_write{0x3d5, 9}));
}

TEST_F(Console, WritesToTheSerialPortFirst) {
  start_screen(0xb8000, 3, 0, 0);
  start_console();
  // Starting the console wrote to the ports too; only the writes for "x" are compared.
  cpu().port_writes.clear();
  console_write_string("x");
  EXPECT_THAT(cpu().port_writes,
              ElementsAre(port_write{0x3f8, 'x'}, port_write{0x3d4, 14}, port_write{0x3d5, 0},
                          port_write{0x3d4, 15}, port_write{0x3d5, 1}));
}

TEST_F(Console, ACursorOutsideAMonochromeScreenIsPulledIn) {
  const auto screen = start_screen(0xb0000, 7, 200, 200);
  console_write_string("x");
  EXPECT_EQ(std::string(screen.begin(), screen.end()), ".*.*.*.*.*.*.*x* * * * *.*");
  EXPECT_EQ(cpu().port_writes.back(), (port_write{0x3b5, 8}));
}

TEST(HaltWithFormat, LosesOneTrailingNewline) {
  const std::pair<const char*, const char*> cases[] = {
      {"code\n\n", "code 7\n"}, {"code\n", "code 7"}, {"code", "code 7"}};
  for (const auto& [text, message] : cases) {
    const fake::loader machine;
    fake::loader::start_console();
    const char* formatted = text;
    // The text after "code" is put behind the number, so the newlines end the formatted message
    // and not the format string.
    EXPECT_TRUE(fake::halts([formatted] { halt_with_format("%.4s %d%s", formatted, 7, formatted + 4); }));
    EXPECT_EQ(machine.console(), fake::halt_text(message)) << text;
  }
}

TEST_F(Console, AFormattedHaltIsCutToItsBuffer) {
  start_console();
  // The output would be 2000 spaces and a newline. The cut comes first and takes the newline with
  // it, so all 1023 spaces that fit remain.
  EXPECT_TRUE(fake::halts([] { halt_with_format("%2000s\n", ""); }));
  EXPECT_EQ(console(), fake::halt_text(std::string(1023, ' ')));
}

}  // namespace
}  // namespace boot
