#include "platform/web/web_machine.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos/command_interpreter.h"
#include "platform/dos/dos_files.h"
#include "platform/machine/frame_clock.h"

namespace platform {

namespace {

constexpr int input_fd = 0;
constexpr int output_fd = 1;
constexpr std::int64_t forever = Pacer::forever;
constexpr std::int64_t ns_per_ms = 1'000'000;
// The beep for keys the full buffer dropped: short enough to end within its frame.
constexpr unsigned overflow_beep_hz = 800;
constexpr unsigned overflow_beep_ms = 12;
// Bytes on the page's socket not yet acknowledged past which the page has not taken what
// went before: a few full screens, so a page on a slow link gets fewer frames, not frames
// seconds late.
constexpr int socket_held_bytes = 16 * 1024;
// With a control socket, a page hears from the run at least this often: an empty frame
// message while nothing else goes, so it can tell a quiet screen from a lost network.
constexpr std::int64_t heartbeat_ns = 2'000'000'000;
// The server's words on the control socket, and the machine's answer to the second.
constexpr std::uint8_t control_page_back = 'A';
constexpr std::uint8_t control_page_gone = 'D';

// Set by the signal handlers, which do nothing else but wake the sleeper through the pipe.
volatile std::sig_atomic_t interrupt_signalled = 0;
volatile std::sig_atomic_t ending_signal = 0;
int wake_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
    const int saved_errno = errno;
    if (signal_number == SIGINT) {
        interrupt_signalled = 1;
    } else if (ending_signal == 0) {
        ending_signal = signal_number;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(wake_pipe[1], &byte, 1);
    errno = saved_errno;
}

// No SA_RESTART: a blocking write to a page that reads nothing returns on the signal.
void catch_signal(int signal_number) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

void take_wake_ups() {
    char drain[64];
    while (read(wake_pipe[0], drain, sizeof drain) > 0) {
    }
}

void end_by(int signal_number) {
    if (ending_signal == 0) ending_signal = signal_number;
}

}  // namespace

WebMachine::WebMachine() : Machine(host_file_services()) {}

void WebMachine::start(int end_copy, int control) {
    websocket_ = end_copy >= 0;
    end_copy_fd_ = end_copy;
    control_fd_ = control;
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::perror("kavro-web-machine");
        std::exit(1);
    }
    catch_signal(SIGHUP);
    catch_signal(SIGTERM);
    // Ctrl-C sent to the process, as in the terminal: Ctrl-Break.
    catch_signal(SIGINT);
    // A page gone shows as a write that fails, ended as a hang-up.
    std::signal(SIGPIPE, SIG_IGN);
    pacer_.restart();
    send(encoder_.frame(0, adapter(), {}));
}

void WebMachine::wait_for_retrace() {
    pacer_.screen_may_change();
    if (break_pending()) return;
    const std::int64_t frame_start = frame_start_ns(next_frame_after_ns(pacer_.now_ns()));
    run_until(frame_start, false);
    pacer_.wait_reached(frame_start);
}

void WebMachine::wait_ms(unsigned ms) {
    pacer_.screen_may_change();
    const std::int64_t deadline =
        pacer_.program_now_ns() + static_cast<std::int64_t>(ms) * ns_per_ms;
    act_on_signals();
    poll_keys();
    present_if_due();
    if (break_pending()) return;
    // A wait that ends before the next frame begins needs no sleep: what the program does
    // until then shows in that frame either way (the pacer's rule, as in the terminal).
    if (pacer_.ends_within_frame_under_way(deadline)) {
        pacer_.wait_ended_at(deadline);
        return;
    }
    run_until(deadline, false);
    if (!break_pending()) pacer_.wait_reached(deadline);
}

void WebMachine::poll_keys() {
    if (pacer_.input_due()) {
        pacer_.input_checked();
        read_keys();
    }
}

bool WebMachine::key_ready() {
    pacer_.screen_may_change();
    act_on_signals();
    poll_keys();
    present_if_due();
    return keys_.ready();
}

std::uint8_t WebMachine::read_key() {
    pacer_.screen_may_change();
    run_until(forever, true);
    if (break_pending() || !keys_.ready()) return 0;
    return keys_.take();
}

void WebMachine::discard_keys() {
    read_keys();
    keys_.clear();
}

bool WebMachine::break_pending() const { return keys_.break_pressed() || interrupt_signalled; }

void WebMachine::note_tone(unsigned hz) {
    pacer_.screen_may_change();
    const ToneChange change{hz, pacer_.program_now_ns()};
    // More than a frame can hold: the last stands for the speaker as it is now.
    if (tone_count_ == static_cast<int>(tones_.size())) --tone_count_;
    tones_[tone_count_++] = change;
    tone_hz_ = hz;
}

void WebMachine::tone_on(unsigned hz) {
    if (hz != tone_hz_) note_tone(hz);
}

void WebMachine::tone_off() {
    if (tone_hz_ != 0) note_tone(0);
}

ProgramResult WebMachine::run_program(std::string_view path, std::string_view tail) {
    act_on_signals();
    flush_frame();
    const ProgramResult result = run_command_interpreter(path, tail);
    if (result.archive[0] != '\0') {
        std::snprintf(archive_, sizeof archive_, "%s", result.archive);
    }
    return result;
}

void WebMachine::end_process(int exit_code, std::string_view message) {
    // A run error while a file is open: what was written of it goes.
    discard_unfinished_files();
    act_on_signals();
    ending_ = true;
    flush_frame();
    const std::span<const std::uint8_t> end = encoder_.end(exit_code, archive_, message);
    send(end);
    close(output_fd);
    // The server's copy: it learns the archive's name from it.
    if (control_fd_ >= 0) tell_server_the_end(end);
    if (end_copy_fd_ >= 0 && end_copy_fd_ != control_fd_) {
        for (std::span<const std::uint8_t> rest = end; !rest.empty();) {
            const ssize_t n = write(end_copy_fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest = rest.subspan(static_cast<std::size_t>(n));
        }
    }
    std::exit(exit_code);
}

void WebMachine::flush_frame() {
    pacer_.screen_may_change();
    // A break pending does not cut this short: the last screen goes out whatever ends the run.
    const std::int64_t next = frame_start_ns(pacer_.last_shown_frame() + 1);
    while (pacer_.now_ns() < next) {
        act_on_signals();
        sleep_until(next);
    }
    present_if_due();
}

void WebMachine::run_until(std::int64_t deadline_ns, bool for_key) {
    for (;;) {
        act_on_signals();
        const std::int64_t now = pacer_.now_ns();
        present_if_due();
        beat_if_due(now);
        if (break_pending()) return;
        if (for_key ? keys_.ready() : now >= deadline_ns) return;
        // Woken for a frame and sent it, with the wait ending within that frame: what the
        // program does next goes out at the next frame either way, so it goes on now.
        if (!for_key && pacer_.ends_in_shown_frame(now, deadline_ns)) {
            pacer_.wait_ended_at(deadline_ns);
            return;
        }
        sleep_until(wake_for_beat(pacer_.wake_for(deadline_ns)));
    }
}

void WebMachine::sleep_until(std::int64_t wake_ns) {
    // The control socket (or nothing: a negative descriptor is not watched), the
    // wake-ups, the keys.
    pollfd fds[3] = {{control_fd_, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}, {input_fd, POLLIN, 0}};
    const nfds_t count = input_open_ ? 3 : 2;
    timespec timeout{};
    const int ready = ppoll(fds, count, pacer_.sleep_timeout(wake_ns, timeout), nullptr);
    if (count == 3 && ready >= 0) pacer_.input_checked();
    if (ready <= 0) return;
    if (fds[0].revents != 0) read_control();
    if (fds[1].revents & POLLIN) take_wake_ups();
    if (count == 3 && fds[2].revents != 0) read_keys();
}

void WebMachine::read_control() {
    while (control_fd_ >= 0) {
        std::uint8_t word = 0;
        iovec body{&word, 1};
        alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = &body;
        message.msg_iovlen = 1;
        message.msg_control = room;
        message.msg_controllen = sizeof room;
        const ssize_t n = recvmsg(control_fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        int socket = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
                if (socket < 0) {
                    socket = fd;
                } else {
                    close(fd);
                }
            }
        }
        if (n <= 0) {
            // The server has gone: nobody can bring a page back, and the run ends as on
            // a hang-up.
            if (socket >= 0) close(socket);
            close(control_fd_);
            control_fd_ = -1;
            end_by(SIGHUP);
            return;
        }
        if (word == control_page_back) {
            page_back(socket);
        } else {
            if (socket >= 0) close(socket);
            if (word == control_page_gone) page_gone();
        }
    }
}

void WebMachine::page_back(int socket) {
    if (websocket_ && socket >= 0) {
        // The new page's socket takes standard output's place; the old one is let go.
        dup2(socket, output_fd);
        output_open_ = true;
    }
    if (socket >= 0 && socket != output_fd) close(socket);
    attached_ = true;
    // It starts afresh: the whole screen at the next frame, the speaker as it is now
    // and none of the tones it missed.
    encoder_.resend_all();
    tone_count_ = 0;
    sounding_ = false;
    tone_delay_ns_ = 0;
    if (tone_hz_ != 0) note_tone(tone_hz_);
    pacer_.screen_may_change();
    last_sent_ns_ = pacer_.now_ns();
}

void WebMachine::let_page_go() {
    attached_ = false;
    if (websocket_) {
        // The old page's socket is let go; standard output stays a descriptor of its own.
        const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nothing >= 0) {
            dup2(nothing, output_fd);
            close(nothing);
        }
    }
}

void WebMachine::page_gone() {
    let_page_go();
    // The server may write to that socket again once it knows nothing more comes from here.
    const std::uint8_t answer = control_page_gone;
    while (::send(control_fd_, &answer, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

std::int64_t WebMachine::wake_for_beat(std::int64_t wake_ns) const {
    if (control_fd_ < 0 || !attached_ || !output_open_) return wake_ns;
    return std::min(wake_ns, last_sent_ns_ + heartbeat_ns);
}

void WebMachine::beat_if_due(std::int64_t now) {
    if (control_fd_ < 0 || !attached_ || !output_open_) return;
    if (now - last_sent_ns_ < heartbeat_ns) return;
    if (!page_ready()) {
        // A page that has not taken what went before would not take this either.
        last_sent_ns_ = now;
        return;
    }
    // The message of the frame just ended, in which nothing changed: the frame under way
    // keeps its own message for what changes in it, so a fade that begins now is not put
    // off to the next frame, and frame numbers still only grow (the last message went
    // out a heartbeat ago).
    const std::int64_t under_way = frame_at_ns(now);
    if (under_way == 0) return;
    const auto frame = static_cast<std::uint32_t>(under_way - 1);
    const std::uint8_t beat[] = {web::message_frame,
                                 4,
                                 0,
                                 static_cast<std::uint8_t>(frame),
                                 static_cast<std::uint8_t>(frame >> 8),
                                 static_cast<std::uint8_t>(frame >> 16),
                                 static_cast<std::uint8_t>(frame >> 24)};
    send(beat);
}

void WebMachine::tell_server_the_end(std::span<const std::uint8_t> end) {
    const auto tell = [this](std::span<const std::uint8_t> message) {
        while (::send(control_fd_, message.data(), message.size(), MSG_NOSIGNAL) < 0 &&
               errno == EINTR) {
        }
    };
    tell(end);
    // The last screen, for a page that comes back after the end.
    encoder_.forget();
    tell(encoder_.frame(static_cast<std::uint32_t>(frame_at_ns(pacer_.now_ns())), adapter(), {}));
}

void WebMachine::read_keys() {
    // Read only while the page has sent something, so standard input keeps its modes
    // (it is never made non-blocking) and a read never waits.
    std::uint8_t bytes[4096];
    while (input_open_) {
        pollfd fd{input_fd, POLLIN, 0};
        const int ready = poll(&fd, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return;
        const ssize_t n =
            ready > 0 && !(fd.revents & POLLNVAL) ? read(input_fd, bytes, sizeof bytes) : 0;
        if (n > 0) {
            pairs_.feed({bytes, static_cast<std::size_t>(n)}, keys_);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // The end of input: the page has gone.
        input_open_ = false;
        end_by(SIGHUP);
    }
}

void WebMachine::act_on_signals() {
    if (interrupt_signalled) keys_.break_key();
    if (const int signal_number = ending_signal; signal_number != 0) hang_up(signal_number);
}

void WebMachine::hang_up(int signal_number) {
    // Nothing half written stays: a file the program had open goes, as on a terminal's
    // hang-up; a finished file or archive stays.
    discard_unfinished_files();
    // The parent sees the signal, as if the default action had ended the process.
    std::signal(signal_number, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    std::raise(signal_number);
    _exit(128 + signal_number);
}

void WebMachine::present_if_due() {
    const std::int64_t frame = pacer_.due_frame();
    if (frame < 0) return;
    // Counted as sent either way, so a change made within this frame goes out at the
    // start of the next one.
    pacer_.shown(frame);
    present(frame);
}

bool WebMachine::page_ready() const {
    // A socket's buffer grows to megabytes: the page has taken what went before when
    // little of it is left unacknowledged. One that cannot say so is asked as a pipe is.
    int unacknowledged = 0;
    if (websocket_ && ioctl(output_fd, SIOCOUTQ, &unacknowledged) == 0) {
        return unacknowledged < socket_held_bytes;
    }
    // A page gone reads as ready: the write then fails and the run ends as a hang-up.
    pollfd fd{output_fd, POLLOUT, 0};
    return poll(&fd, 1, 0) != 0 && (fd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

void WebMachine::present(std::int64_t frame) {
    // No page to send to: what it misses is not seen, and the tones are not heard.
    if (!attached_) {
        tone_count_ = 0;
        keys_.take_overflow();
        return;
    }
    // A page that has not taken the frames before gets none now: the program keeps its
    // time, and the frame the page takes next holds all that changed meanwhile. The last
    // frame waits for it.
    if (!ending_ && output_open_ && !page_ready()) {
        pacer_.screen_may_change();
        return;
    }
    std::array<web::Tone, web::FrameEncoder::max_tones> tones{};
    int count = 0;
    // A tone is heard one frame after the program turned it, as its picture shows at the
    // next frame; the offset counts from this frame's start. A tone that would be heard
    // before the frame its message goes in (a frame sent late) is put off to the frame's
    // start, and the rest of it with it, so that a beep keeps its length.
    for (int i = 0; i < tone_count_; ++i) {
        std::int64_t heard_ns = tones_[i].at_ns + frame_start_ns(1);
        if (!sounding_ && tones_[i].hz != 0) {
            tone_delay_ns_ = std::max<std::int64_t>(0, frame_start_ns(frame) - heard_ns);
        }
        heard_ns = std::max(heard_ns + tone_delay_ns_, last_heard_ns_);
        last_heard_ns_ = heard_ns;
        sounding_ = tones_[i].hz != 0;
        const std::int64_t offset_ms =
            std::clamp<std::int64_t>((heard_ns - frame_start_ns(frame)) / ns_per_ms, 0, 65535);
        tones[count++] = {static_cast<std::uint16_t>(tones_[i].hz),
                          static_cast<std::uint16_t>(offset_ms)};
    }
    tone_count_ = 0;
    // Keys the full buffer dropped ring once, unless the speaker is busy.
    if (keys_.take_overflow() && count == 0 && tone_hz_ == 0) {
        tones[count++] = {overflow_beep_hz, 0};
        tones[count++] = {0, overflow_beep_ms};
    }
    send(encoder_.frame(static_cast<std::uint32_t>(frame), adapter(),
                        {tones.data(), static_cast<std::size_t>(count)}));
}

void WebMachine::send(std::span<const std::uint8_t> message) {
    // A frame with nothing changed is no message; nothing goes while the page is away.
    if (message.empty() || !attached_) return;
    last_sent_ns_ = pacer_.now_ns();
    if (!websocket_) return write_all(message);
    // A binary frame as a server sends it: final, unmasked, the length in 7, 16 or 64 bits.
    std::array<std::uint8_t, 10> head{0x82};
    std::size_t head_size = 2;
    const std::uint64_t size = message.size();
    if (size < 126) {
        head[1] = static_cast<std::uint8_t>(size);
    } else if (size < 65536) {
        head[1] = 126;
        head[2] = static_cast<std::uint8_t>(size >> 8);
        head[3] = static_cast<std::uint8_t>(size);
        head_size = 4;
    } else {
        head[1] = 127;
        for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
        head_size = 10;
    }
    write_all({head.data(), head_size}, message);
}

void WebMachine::write_all(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    while (output_open_ && attached_ && !(head.empty() && body.empty())) {
        // Head and body in one write, so a frame leaves in one piece while there is room.
        iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                          {const_cast<std::uint8_t*>(body.data()), body.size()}};
        const int first = head.empty() ? 1 : 0;
        const ssize_t n = writev(output_fd, parts + first, 2 - first);
        if (n > 0) {
            const std::size_t from_head = std::min(head.size(), static_cast<std::size_t>(n));
            head = head.subspan(from_head);
            body = body.subspan(static_cast<std::size_t>(n) - from_head);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            // A page that reads nothing does not hold the end of the run back.
            if (ending_signal != 0) hang_up(ending_signal);
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // Standard output made non-blocking by whoever shares it: waited for all the
            // same, or until the server says the page has gone or another has come (the
            // rest of this message is then for nobody).
            pollfd fds[3] = {
                {output_fd, POLLOUT, 0}, {wake_pipe[0], POLLIN, 0}, {control_fd_, POLLIN, 0}};
            poll(fds, 3, -1);
            if (ending_signal != 0) hang_up(ending_signal);
            if (fds[2].revents != 0) {
                read_control();
                return;
            }
            continue;
        }
        if (control_fd_ >= 0 && websocket_) {
            // The page's socket has failed: the run goes on for the page that comes back
            // and the server says when it does, or ends the run.
            let_page_go();
            return;
        }
        // The page is gone: the run ends as on a hang-up at its next wait.
        output_open_ = false;
        end_by(SIGHUP);
    }
}

}  // namespace platform
