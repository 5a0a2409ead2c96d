// The machine on the web page's byte stream (web/PROTOCOL.md): the adapter goes out on
// standard output as frame messages, at most one a frame of the frame clock and only when
// something changed (a page that has not read the last ones yet misses frames, and the
// next it gets holds what changed since the last it got); keys come in on standard input
// as pairs into the keyboard buffer;
// the speaker's tones go out as tone records. The end of input, SIGHUP and SIGTERM end
// the run as a hang-up does: unfinished files removed, ended by the signal (the end of
// input by SIGHUP). It asks nothing of a terminal.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/machine/key_buffer.h"
#include "platform/machine/machine.h"
#include "platform/machine/pacer.h"
#include "platform/web/frame_encoder.h"
#include "platform/web/key_pairs.h"

namespace platform {

class WebMachine final : public Machine {
public:
    WebMachine();
    // Catches the signals, starts the clock and sends frame 0, the whole adapter. With
    // end_copy (a descriptor, or -1), standard output is the page's WebSocket itself: each
    // message goes out as a binary WebSocket frame, and the end message to end_copy too.
    // With control (a SOCK_SEQPACKET socket to the server, or -1) the run outlives its
    // page: the server says there when the page goes and when one comes back (with its
    // socket, on the direct path), the machine sends a heartbeat while nothing else goes,
    // and the last screen and the end message go back there at the end.
    void start(int end_copy = -1, int control = -1);

    // Machine
    void wait_for_retrace() override;
    void wait_ms(unsigned ms) override;
    // The program's clock: the real one, or a little ahead of it after a short wait.
    std::int64_t now_ms() const override { return pacer_.program_now_ns() / 1'000'000; }
    bool key_ready() override;
    std::uint8_t read_key() override;
    void discard_keys() override;
    bool break_pending() const override;
    void tone_on(unsigned hz) override;
    void tone_off() override;
    // The screen as the program left it goes out first, as DOS showed it while a child ran.
    ProgramResult run_program(std::string_view path, std::string_view tail) override;
    // The last frame, then the end message with the archive this run made.
    [[noreturn]] void end_process(int exit_code, std::string_view message) override;

private:
    // A tone as the program turned it, on the program's clock.
    struct ToneChange {
        unsigned hz;
        std::int64_t at_ns;
    };

    // Runs until deadline_ns, or until a key is in the buffer when for_key: reads keys,
    // sends a frame when one is due, acts on signals. Returns at once on a break.
    void run_until(std::int64_t deadline_ns, bool for_key);
    // Sleeps until wake_ns or until the page or a signal has something.
    void sleep_until(std::int64_t wake_ns);
    void read_keys();
    // read_keys, at most once a frame, for the program's polling between sleeps.
    void poll_keys();
    // A break from SIGINT; the end of the run on SIGHUP, SIGTERM or the page gone.
    void act_on_signals();
    [[noreturn]] void hang_up(int signal_number);
    void present_if_due();
    // The frame message for frame, when something changed since the last one sent and
    // the page has taken what went before.
    void present(std::int64_t frame);
    // Standard output has room: the page has read what was sent.
    bool page_ready() const;
    // What changed goes out in a frame of its own: the next one, when the frame under way
    // has been sent already.
    void flush_frame();
    void note_tone(unsigned hz);
    // One message to the page: as it is, or in a WebSocket frame of its own.
    void send(std::span<const std::uint8_t> message);
    // The server's word on the control socket: the page gone, or one come back.
    void read_control();
    void page_back(int socket);
    // The server's word that the page has gone, answered once nothing more goes to it;
    // or, without a word, a socket that failed.
    void page_gone();
    void let_page_go();
    // An empty frame message when nothing has gone to the page for a heartbeat's time,
    // so that a page knows it is still reached.
    void beat_if_due(std::int64_t now_ns);
    std::int64_t wake_for_beat(std::int64_t wake_ns) const;
    // The last screen, whole, and the end message, to the server.
    void tell_server_the_end(std::span<const std::uint8_t> end);
    // A blocking write of head then body; a page gone ends the run at the next wait.
    void write_all(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {});

    Pacer pacer_;
    KeyBuffer keys_;
    web::KeyPairs pairs_;
    web::FrameEncoder encoder_;
    std::array<ToneChange, web::FrameEncoder::max_tones> tones_{};
    int tone_count_ = 0;
    unsigned tone_hz_ = 0;
    // The speaker as the tones sent last left it, how long the tone sounding was put off,
    // and when the last tone sent is heard.
    bool sounding_ = false;
    std::int64_t tone_delay_ns_ = 0;
    std::int64_t last_heard_ns_ = 0;
    bool input_open_ = true;
    // Standard output is the page's WebSocket; its end message's copy goes here (or -1).
    bool websocket_ = false;
    int end_copy_fd_ = -1;
    bool output_open_ = true;
    // The server's control socket (or -1), whether a page is there to send to, and when
    // the last message went to it.
    int control_fd_ = -1;
    bool attached_ = true;
    std::int64_t last_sent_ns_ = 0;
    // The process is ending: its last frame goes out whatever the page has read.
    bool ending_ = false;
    // The archive this run made, as the command interpreter named it.
    char archive_[sizeof ProgramResult{}.archive] = {};
};

}  // namespace platform
