// SPDX-License-Identifier: MIT
// apply, rollback and confirm; see commands/apply/command.h.
#include "commands/apply/command.h"

#include "commands/apply/items.h"
#include "commands/apply/plan.h"
#include "commands/apply/scope.h"
#include "commands/selection.h"
#include "commands/apply/state.h"
#include "live/routes.h"
#include "netlink/netlink.h"
#include "kinds/route/payload.h"
#include "snapshot/file.h"
#include "snapshot/io.h"
#include "text/escape.h"
#include "text/progress.h"
#include "text/json.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace apply_command {

void (*between_changes_and_verification)() = nullptr;

namespace {

// Set by SIGINT and SIGTERM; `halt` stops the requests not yet sent (a
// rollback clears it).
volatile std::sig_atomic_t signalled = 0;
volatile std::sig_atomic_t halt = 0;
// Set once a rollback begins: a signal then no longer stops the sending,
// as a rollback cut short would leave a state neither old nor new.
volatile std::sig_atomic_t rolling_back = 0;
int signal_pipe[2] = {-1, -1};

void on_signal(int /*signal*/)
{
    signalled = 1;
    if (rolling_back == 0)
        halt = 1;
    const int saved = errno;
    const char byte = 1;
    if (signal_pipe[1] >= 0 && write(signal_pipe[1], &byte, 1) < 0) {
        // The pipe is full: the wait has been told already.
    }
    errno = saved;
}

// SIGINT and SIGTERM roll back; a hang-up and a gone terminal change
// nothing: SIGHUP, SIGPIPE and the terminal's stop signals are ignored, and
// writes that fail (EIO) are let go.
void take_signals()
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        signal_pipe[0] = signal_pipe[1] = -1;
    struct sigaction act {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    act.sa_handler = SIG_IGN;
    for (const int s : {SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN})
        sigaction(s, &act, nullptr);
}

// With --json, what apply says for the document: standard output then
// holds that document alone, and every line goes to standard error too.
struct json_report {
    bool on = false;
    std::string plan = "[]";  // the plan's steps, a JSON array
    std::string scope;
    std::string undo_file;
    size_t changes = 0;
    pid_t waiting = 0;                  // --background: the process that waits
    std::vector<std::string> notes;     // what standard output would have said
    std::vector<std::string> messages;  // what standard error said
};
json_report report;

// A line of progress; lost without harm when the terminal is gone. The
// line is the plain text: escaped where it is printed, kept as it is for
// --json's document.
void say(const std::string& line, std::FILE* to = stdout)
{
    if (report.on) {
        (to == stdout ? report.notes : report.messages).push_back(line);
        to = stderr;
    }
    std::fputs(text_escape::escape_control(line).c_str(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

// Lines, each through say().
void say_lines(const std::string& text, std::FILE* to = stdout)
{
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        say(text.substr(at, end - at), to);
        at = end + 1;
    }
}

struct options {
    bool verbose = false;
    bool dry_run = false;
    bool discard = false;
    bool background = false;
    bool inet = true, inet6 = true;  // the families taken (-4, -6)
    long confirm_seconds = 0;        // 0: no confirmation asked
    apply_scope::scope scope;
    std::string command;
    std::vector<std::string> operands;
};

using apply_items::host;
using apply_items::side;

// ---------------------------------------------------------------- changes

// What an apply shows of its plan while it sends: `sent(n)` once the
// first n steps have gone out, and `done()` once the sending ended.
struct progress {
    std::function<void(size_t)> sent;
    std::function<void()> done;
};

// Requests sent in one batch: what has gone out is shown after each.
constexpr size_t REQUESTS_A_BATCH = 4096;

// Sends the plan's requests in order, many in flight. A step the kernel
// refuses is sent again after the others, in passes while a pass gets
// further, as restore does: another step may be what it needed (a rule
// that makes its gateway reachable, a group that lets go of an object).
// The plan's final steps go only once all others succeeded. Returns the
// failures, one line each.
std::vector<std::string> send_plan(int fd, const apply_plan::plan& p, const side& file, const side& live,
                                   const progress& shown)
{
    std::vector<std::vector<unsigned char>> storage;
    const std::vector<rtnl::request> all = apply_items::requests(p, file, live, storage);
    const size_t final_from = p.steps.size() - p.final_steps;
    std::vector<std::string> failures;
    std::vector<rtnl::request> requests;
    for (const bool final_part : {false, true}) {
        std::vector<size_t> pending;
        for (size_t i = final_part ? final_from : 0; i < (final_part ? p.steps.size() : final_from); ++i)
            pending.push_back(i);
        for (bool first_pass = true; !pending.empty() && failures.empty(); first_pass = false) {
            std::vector<size_t> deferred;
            std::vector<std::string> deferred_lines;
            for (size_t from = 0; from < pending.size() && failures.empty(); from += REQUESTS_A_BATCH) {
                const size_t to = std::min(pending.size(), from + REQUESTS_A_BATCH);
                requests.clear();
                for (size_t k = from; k < to; ++k)
                    requests.push_back(all[pending[k]]);
                rtnl::batch_options batch;
                batch.stop = &halt;
                const rtnl::batch_result sent = rtnl::send_batch(
                    fd, requests.data(), requests.size(), batch, [&](size_t k, const rtnl::ack& answer) {
                        if (answer.error == 0)
                            return;
                        const size_t step = pending[from + k];
                        deferred.push_back(step);
                        deferred_lines.push_back(apply_items::step_text(p.steps[step], file, live) + ": failed: " +
                                                 text_escape::answer_plain(answer.error, answer.message));
                    });
                if (sent.error != 0)
                    failures.push_back(std::string("the requests stopped: ") + std::strerror(sent.error));
                else if (sent.answered < requests.size())
                    failures.push_back(signalled != 0 ? "interrupted by a signal" : "not every request was answered");
                if (first_pass && shown.sent)
                    shown.sent(pending[to - 1] + 1);
            }
            // A pass that got no step through ends the sending.
            if (!failures.empty() || deferred.size() == pending.size())
                failures.insert(failures.end(), deferred_lines.begin(), deferred_lines.end());
            pending = std::move(deferred);
        }
    }
    if (shown.done)
        shown.done();
    return failures;
}

// ---------------------------------------------------------------- apply, verify, roll back

// The plan's lines of steps [from, to), on standard output; none with
// --quiet.
void print_steps(const apply_plan::plan& p, const side& file, const side& live, size_t from, size_t to)
{
    if (progress_report::quiet())
        return;
    // The lines go out in blocks of about this size.
    constexpr size_t BLOCK = size_t{1} << 16;
    std::string raw, lines;
    for (size_t i = from; i < to; ++i) {
        raw.clear();
        apply_items::append_step_text(raw, p.steps[i], file, live);
        text_escape::append_escaped(lines, raw);
        lines += '\n';
        if (lines.size() >= BLOCK) {
            std::fwrite(lines.data(), 1, lines.size(), stdout);
            lines.clear();
        }
    }
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
}

struct target {
    side wanted;
    apply_scope::scope scope;
    apply_plan::sections sections;
};

// The steps that would make an item no request can make here (an interface
// that is gone, an attribute this tool does not know), one line each.
std::string unusable_steps(const apply_plan::plan& p, const side& file)
{
    std::string lines;
    for (const apply_plan::step& s : p.steps)
        if (s.file != SIZE_MAX && !file.why_unusable(s.file).empty())
            lines += apply_items::text_of(file, s.file, true) +
                     ": cannot be made here: " + std::string(file.why_unusable(s.file)) + "\n";
    return lines;
}

// Reads the live state and plans the way from it to `t`. The places whose
// IPv4 routes are as the file has them are left out of both sides as the
// dump streams (apply_items::read_compared): they hold no step. With
// `for_undo`, `live` also keeps what the undo file needs of them.
std::string read_and_plan(host& h, target& t, side& live, apply_plan::plan& p, bool verbose, bool for_undo = false)
{
    std::vector<bool> file_routes;
    if (std::string failed =
            apply_items::read_compared(h, live, t.wanted, t.scope, t.sections, verbose, for_undo, file_routes);
        !failed.empty())
        return failed;
    apply_items::make_items(t.wanted, h.index_by_name.lookup(), &h.addresses, &file_routes);
    p = apply_plan::make(t.wanted.items, live.items, t.scope, t.sections);
    apply_items::name_refused(live, p);
    return "";
}

// Sends the plan that makes the live state equal to `t` within its scope,
// then reads the state again and checks it: the whole of it, as the first
// read was compared, the interfaces as this read finds them. Returns ""
// when verified, else what failed or still differs, one line each.
std::string change_and_verify(host& h, target& t, side& live, const apply_plan::plan& p, bool verbose,
                              const progress& shown = {})
{
    std::string why;
    for (const std::string& fault : send_plan(h.session.fd, p, t.wanted, live, shown))
        why += fault + "\n";
    if (!why.empty())
        return why;
    if (between_changes_and_verification != nullptr)
        between_changes_and_verification();
    apply_plan::plan left;
    if (const std::string read = read_and_plan(h, t, live, left, verbose); !read.empty())
        return "cannot verify: " + read + "\n";
    if (left.steps.empty() && left.refusals.empty())
        return "";
    // A place refused is one the changes did not reach either.
    std::string refused;
    for (const apply_plan::refusal& r : left.refusals)
        refused += apply_plan::refusal_text(r, live.items) + "\n";
    return "verification failed: the state in scope differs after the changes; still to change:\n" +
           apply_items::plan_text(left, t.wanted, live) + refused;
}

// Puts the undo file's state back. Returns 0 when it is back and verified
// (the undo file is then removed), EXIT_ROLLBACK_INCOMPLETE otherwise.
int roll_back(host& h, const apply_state::folder& f, bool verbose)
{
    rolling_back = 1;
    halt = 0;
    apply_state::undo u;
    std::string why;
    if (apply_state::read_undo(f, u, why) != apply_state::undo_status::read) {
        say("route_snapshot: cannot roll back: " + (why.empty() ? f.undo_path() + " is missing" : why), stderr);
        return EXIT_ROLLBACK_INCOMPLETE;
    }
    snapshot_file::decoded saved = snapshot_file::decode(u.snapshot.data(), u.snapshot.size());
    // The kinds the apply managed are exactly those whose sections the undo
    // file holds: a kind without its section would be emptied.
    if (saved.error.empty() && ((u.sections.routes && !saved.has_routes) ||
                                (u.sections.objects && !saved.has_nexthops) || (u.sections.rules && !saved.has_rules) ||
                                (u.sections.routes6 && !saved.has_routes6) || (u.sections.rules6 && !saved.has_rules6)))
        saved.error = "its sections line names a kind its snapshot holds no section of";
    if (!saved.error.empty()) {
        say("route_snapshot: cannot roll back: " + f.undo_path() + ": " + saved.error, stderr);
        return EXIT_ROLLBACK_INCOMPLETE;
    }
    target t{apply_items::from_file(std::move(saved)), u.scope, u.sections};
    t.wanted.sections = u.sections;
    side live;
    apply_plan::plan p;
    std::string failed = read_and_plan(h, t, live, p, verbose);
    if (failed.empty()) {
        // What cannot be made here is left out, and all else put back: the
        // verification then lists what is still missing.
        const std::string unusable = unusable_steps(p, t.wanted);
        apply_plan::plan sent = p;
        std::erase_if(sent.steps, [&](const apply_plan::step& st) {
            return st.file != SIZE_MAX && !t.wanted.why_unusable(st.file).empty();
        });
        // Put back on a terminal, a long rollback shows how far it is.
        progress_report::meter meter =
            progress_report::meter::on_terminal("rollback", "changes", report.on ? 0 : sent.steps.size());
        size_t done = 0;
        const progress while_sending{[&](size_t upto) {
                                         meter.advance(upto - std::min(upto, done));
                                         done = std::max(done, upto);
                                     },
                                     [&] { meter.erase(); }};
        failed = unusable + change_and_verify(h, t, live, sent, verbose, while_sending);
        if (failed == unusable)
            failed.clear();
    }
    if (!failed.empty()) {
        say_lines(failed, stderr);
        say("route_snapshot: the rollback is incomplete; the undo file " + f.undo_path() +
                " is kept (route_snapshot rollback tries again)",
            stderr);
        return EXIT_ROLLBACK_INCOMPLETE;
    }
    if (const std::string removed = apply_state::remove_undo(f); !removed.empty())
        say("route_snapshot: " + removed, stderr);
    return 0;
}

enum class answer { confirmed, timed_out, interrupted, failed };

// Who confirmed: 0 for Enter on the terminal, else the `confirm` process.
pid_t confirmed_by = 0;

// Waits for a confirmation: Enter on the controlling terminal (when
// standard input is one), or `route_snapshot confirm` through the FIFO.
answer wait_for_confirmation(const apply_state::confirm_channel& channel, long seconds)
{
    int terminal = isatty(STDIN_FILENO) != 0 ? STDIN_FILENO : -1;
    say(std::string("keep this change? ") + (terminal >= 0 ? "press Enter here or run" : "run") +
        " `route_snapshot confirm` within " + std::to_string(seconds) + " s, or it is rolled back");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (signalled != 0)
            return answer::interrupted;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return answer::timed_out;
        pollfd fds[3] = {{channel.fd, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}, {terminal, POLLIN, 0}};
        const int ready = poll(fds, terminal >= 0 ? 3 : 2, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR)
            return answer::failed;
        if (ready <= 0)
            continue;
        char buffer[256];
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = read(channel.fd, buffer, sizeof buffer);
            if (n > 0 && std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr) {
                confirmed_by = apply_state::confirmation_from(std::string_view(buffer, static_cast<size_t>(n)));
                return answer::confirmed;
            }
        }
        if (terminal >= 0 && fds[2].revents != 0) {
            const ssize_t n = read(terminal, buffer, sizeof buffer);
            // End of file (no terminal any more, or ^D) and EIO (the
            // terminal hung up) confirm nothing: the wait goes on for a
            // `confirm` from another session.
            if (n > 0 && std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr)
                return answer::confirmed;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                terminal = -1;
        }
    }
}

// apply, rollback and confirm change the routing state (confirm keeps an
// apply's change): without CAP_NET_ADMIN they are refused before anything
// is read or written, as restore is.
std::optional<int> need_admin(const std::string& doing, const std::string& result)
{
    live_routes::session s;
    if (s.open() && !live_routes::may_change_routes(s.fd)) {
        say("route_snapshot: " + doing + " needs CAP_NET_ADMIN in this network namespace; " + result, stderr);
        return EXIT_TROUBLE;
    }
    return std::nullopt;
}

enum class side_of_fork { caller, waiter, failed };

// --background: the wait goes on in a child in a session of its own, with
// standard input, output and error on /dev/null, so that the caller (a
// `$(...)`, an Ansible task, an SSH session) gets its answer now and its
// end does not end the wait. The child takes over the lock and the FIFO;
// the caller lets go of its descriptors without removing them.
side_of_fork to_background(apply_state::lock& l, apply_state::confirm_channel& channel)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        say(std::string("route_snapshot: cannot start the wait in the background: ") + std::strerror(errno), stderr);
        return side_of_fork::failed;
    }
    if (child > 0) {
        report.waiting = child;
        l.hand_over();
        channel.hand_over();
        return side_of_fork::caller;
    }
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (null >= 0)
            dup2(null, fd);
    if (null > STDERR_FILENO)
        close(null);
    report.on = false;
    apply_state::note_holder(l);
    return side_of_fork::waiter;
}

// What apply and rollback say of an undo file of another namespace.
std::string foreign_undo_text(const std::string& path)
{
    return path +
           " is the undo file of another network namespace, one that had this one's inode; it is never used here";
}

// The folder and lock of this namespace, or the exit status of a refusal.
std::optional<int> claim(apply_state::folder& f, apply_state::lock& l, const std::string& doing)
{
    if (const std::optional<int> refused = need_admin(doing, doing + " refused"))
        return refused;
    std::string why;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (why = apply_state::open_folder(f, true); !why.empty())
            break;
        switch (apply_state::take_lock(f, l, why)) {
        case apply_state::lock_status::taken: return std::nullopt;
        case apply_state::lock_status::held_elsewhere: {
            const pid_t holder = apply_state::lock_holder(f);
            const std::string process = holder > 0 ? " (process " + std::to_string(holder) + ")" : "";
            std::string line = "route_snapshot: ";
            if (apply_state::waits_for_confirmation(f))
                line.append("an apply")
                    .append(process)
                    .append(
                        " waits for its confirmation in this network namespace: `route_snapshot confirm` keeps "
                        "its change, else it rolls back when its time is up; ");
            else
                line.append("another apply or rollback")
                    .append(process)
                    .append(" is running in this network namespace (lock ")
                    .append(l.path)
                    .append("); ");
            say(line.append(doing).append(" refused"), stderr);
            return EXIT_TROUBLE;
        }
        case apply_state::lock_status::gone: continue;  // removed as its last holder let go
        case apply_state::lock_status::failed: break;
        }
        break;
    }
    say("route_snapshot: " + why + "; " + doing + " refused", stderr);
    return EXIT_TROUBLE;
}

int apply(const options& o)
{
    const std::string& path = o.operands[0];
    snapshot_file::decoded file = snapshot_io::read_snapshot(path);
    if (!file.error.empty()) {
        say("route_snapshot: " + file.error + "; nothing was changed", stderr);
        return EXIT_TROUBLE;
    }
    // A file saved with --table or --proto holds only that part of the
    // state: apply owns no more than it.
    apply_scope::scope scope;
    if (const std::string why = state_filter::within_file(o.scope, file, path, scope); !why.empty()) {
        say("route_snapshot: " + why + "; nothing was changed", stderr);
        return EXIT_TROUBLE;
    }
    target t{apply_items::from_file(std::move(file)), scope, {}};
    // A family not taken is managed as if the file held none of it.
    apply_plan::sections& taken = t.wanted.sections;
    taken.inet = o.inet;
    taken.inet6 = o.inet6;
    const apply_plan::sections in_file = taken;
    taken.routes = taken.routes && o.inet;
    taken.rules = taken.rules && o.inet;
    taken.routes6 = taken.routes6 && o.inet6;
    taken.rules6 = taken.rules6 && o.inet6;
    t.sections = taken;

    apply_state::folder f;
    apply_state::lock l;
    if (!o.dry_run) {
        take_signals();
        if (const std::optional<int> refused = claim(f, l, "apply"))
            return *refused;
        if (apply_state::undo_exists(f)) {
            say("route_snapshot: " + apply_state::undo_waiting_text(f.undo_path()) + "; apply refused", stderr);
            return EXIT_TROUBLE;
        }
    } else if (const std::optional<apply_state::waiting_undo> u = apply_state::undo_waiting()) {
        // The real apply refuses: the dry run says so, and ends as it would.
        say("route_snapshot: " + apply_state::undo_waiting_text(u->path) + "; apply would refuse", stderr);
        return EXIT_TROUBLE;
    }
    // An undo file another namespace left under this one's inode neither
    // stops the apply nor is used: it is named, as rollback names it.
    apply_state::folder looked;
    const apply_state::folder& own = f.base_fd >= 0 || !apply_state::open_folder(looked, false).empty() ? f : looked;
    if (const std::string other = apply_state::other_namespace_undo(own); !other.empty())
        say("route_snapshot: " + foreign_undo_text(other), stderr);

    host h;
    side live;
    apply_plan::plan p;
    if (const std::string failed = read_and_plan(h, t, live, p, o.verbose, !o.dry_run); !failed.empty()) {
        say("route_snapshot: " + failed + "; nothing was changed", stderr);
        return EXIT_TROUBLE;
    }
    // The plan in one form only: the report's JSON, or the lines. An apply
    // that sends shows each line once its request has gone out, and the
    // lines after the plan's once all have; any other shows them all now.
    size_t shown = 0;
    const auto show_steps = [&](size_t upto) {
        if (!report.on)
            print_steps(p, t.wanted, live, shown, upto);
        shown = std::max(shown, upto);
    };
    const auto show_plan = [&] {
        if (report.on)
            report.plan = apply_items::plan_json(p, t.wanted, live);
        show_steps(p.steps.size());
        say_lines(apply_plan::left_out_text(p, false));
        // Why each family of a kind is not managed: "" when it is.
        const auto why_not = [&](bool family_taken, bool has, const std::string& section, const char* option) {
            return !family_taken ? std::string(option)
                   : has         ? std::string()
                                 : path + " holds no " + section + " section";
        };
        const auto alone = [&](const std::string& what, const std::string& section, bool has4, bool has6) {
            const std::string why4 = why_not(o.inet, has4, section, "-6 takes IPv6 alone");
            const std::string why6 = why_not(o.inet6, has6, section, "-4 takes IPv4 alone");
            if (!why4.empty() && why4 == why_not(o.inet6, has6, section, "-4 takes IPv4 alone"))
                return say("left alone: every " + what + " (" + why4 + ")");
            if (!why4.empty())
                say("left alone: every IPv4 " + what + " (" + why4 + ")");
            if (!why6.empty())
                say("left alone: every IPv6 " + what + " (" +
                    why_not(o.inet6, has6, "IPv6 " + section, "-4 takes IPv4 alone") + ")");
        };
        alone("route", "routes", in_file.routes, in_file.routes6);
        if (!t.sections.objects)
            say("left alone: every nexthop object (" + path + " holds no nexthops section)");
        alone("rule", "rules", in_file.rules, in_file.rules6);
    };
    report.scope = apply_scope::describe(t.scope);
    report.changes = p.steps.size();
    const std::string unusable = unusable_steps(p, t.wanted);
    const bool sends = !o.dry_run && !p.steps.empty() && unusable.empty() && p.refusals.empty() && signalled == 0;
    if (!sends)
        show_plan();
    if (const std::string& lines = unusable; !lines.empty()) {
        say_lines("route_snapshot: " + lines, stderr);
        say("route_snapshot: apply refused; nothing was changed", stderr);
        return EXIT_TROUBLE;
    }
    if (!p.refusals.empty()) {
        for (const apply_plan::refusal& r : p.refusals)
            say("route_snapshot: " + apply_plan::refusal_text(r, live.items), stderr);
        say("route_snapshot: apply refused; nothing was changed (--proto, --table or --all-protocols can take in "
            "the items named)",
            stderr);
        return EXIT_TROUBLE;
    }
    const size_t changes = p.steps.size();
    const std::string count = std::to_string(changes) + (changes == 1 ? " change" : " changes");
    if (o.dry_run) {
        say(changes == 0 ? "nothing to change (scope: " + apply_scope::describe(t.scope) + ")"
                         : count + " to make (scope: " + apply_scope::describe(t.scope) + "); nothing was changed");
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
            return EXIT_TROUBLE;
        return changes == 0 ? EXIT_APPLIED : EXIT_WOULD_CHANGE;
    }
    if (changes == 0) {
        say("nothing to change (scope: " + apply_scope::describe(t.scope) + ")");
        return EXIT_APPLIED;
    }
    if (signalled != 0) {
        if (sends)
            show_plan();
        say("route_snapshot: interrupted before any change; nothing was changed", stderr);
        return EXIT_ROLLED_BACK;
    }

    // The undo file's snapshot goes once it is written.
    if (const std::string why = apply_state::write_undo(f, {t.scope, t.sections, apply_items::undo_snapshot(live, p)});
        !why.empty()) {
        show_plan();
        say("route_snapshot: " + why + "; nothing was changed", stderr);
        return EXIT_TROUBLE;
    }
    report.undo_file = f.undo_path();

    // A long apply shows how far it is on a terminal; --json's standard
    // error holds the lines instead.
    progress_report::meter meter = progress_report::meter::on_terminal("apply", "changes", report.on ? 0 : changes);
    const progress while_sending{[&](size_t upto) {
                                     meter.advance(upto - std::min(upto, shown));
                                     meter.before_output();
                                     show_steps(upto);
                                 },
                                 [&] {
                                     meter.erase();
                                     show_plan();
                                     say("undo file: " + f.undo_path());
                                 }};
    std::string why = change_and_verify(h, t, live, p, o.verbose, while_sending);
    if (why.empty()) {
        say(count + " made and verified");
        if (o.confirm_seconds == 0) {
            if (const std::string removed = apply_state::remove_undo(f); !removed.empty())
                say("route_snapshot: " + removed, stderr);
            return EXIT_APPLIED;
        }
        apply_state::confirm_channel channel;
        answer waited = answer::failed;
        if (const std::string opened = apply_state::open_confirm_channel(f, channel); !opened.empty()) {
            say("route_snapshot: " + opened, stderr);
        } else if (o.background) {
            switch (to_background(l, channel)) {
            case side_of_fork::caller:
                say("waiting in the background (process " + std::to_string(report.waiting) +
                    ") for `route_snapshot confirm` within " + std::to_string(o.confirm_seconds) +
                    " s, or the change is rolled back");
                return EXIT_APPLIED;
            case side_of_fork::waiter: waited = wait_for_confirmation(channel, o.confirm_seconds); break;
            case side_of_fork::failed: break;
            }
        } else {
            waited = wait_for_confirmation(channel, o.confirm_seconds);
        }
        switch (waited) {
        case answer::confirmed:
            if (const std::string removed = apply_state::remove_undo(f); !removed.empty())
                say("route_snapshot: " + removed, stderr);
            if (confirmed_by != 0)
                apply_state::answer_confirmation(f, confirmed_by);
            say("confirmed; the change is kept");
            return EXIT_APPLIED;
        case answer::timed_out:
            why = "no confirmation came within " + std::to_string(o.confirm_seconds) + " s\n";
            break;
        case answer::interrupted: why = "interrupted while waiting for a confirmation\n"; break;
        case answer::failed: why = "cannot wait for a confirmation\n"; break;
        }
    }
    say_lines("route_snapshot: " + why, stderr);
    const int status = roll_back(h, f, o.verbose);
    if (status != 0)
        return status;
    say("rolled back: the state in scope is as it was before the apply");
    return EXIT_ROLLED_BACK;
}

// What an apply came to, in one word, from its exit status.
std::string_view outcome_of(int status, const options& o)
{
    switch (status) {
    case EXIT_APPLIED:
        if (report.waiting != 0)
            return "waiting";
        return report.changes == 0      ? "unchanged"
               : o.dry_run              ? "unchanged"
               : o.confirm_seconds != 0 ? "confirmed"
                                        : "applied";
    case EXIT_ROLLED_BACK: return o.dry_run ? "would_change" : report.undo_file.empty() ? "interrupted" : "rolled_back";
    case EXIT_ROLLBACK_INCOMPLETE: return "rollback_incomplete";
    default: return "refused";
    }
}

// apply --json: one document on standard output, the plan and then the result.
int print_report(int status, const options& o)
{
    rapidjson::StringBuffer buffer;
    json_output::writer w(buffer);
    const auto strings = [&](std::string_view name, const std::vector<std::string>& lines) {
        json_output::key(w, name);
        w.StartArray();
        for (const std::string& line : lines)
            json_output::put(w, line);
        w.EndArray();
    };
    w.StartObject();
    json_output::key(w, "kind");
    json_output::put(w, "apply");
    json_output::put_name(w, "file", o.operands[0]);
    json_output::key(w, "dry_run");
    w.Bool(o.dry_run);
    json_output::key(w, "scope");
    json_output::put(w, report.scope);
    json_output::key(w, "plan");
    w.RawValue(report.plan.data(), report.plan.size(), rapidjson::kArrayType);
    json_output::key(w, "result");
    w.StartObject();
    json_output::key(w, "outcome");
    json_output::put(w, outcome_of(status, o));
    json_output::key(w, "exit_status");
    w.Int(status);
    json_output::key(w, "changes");
    w.Uint64(report.changes);
    if (!report.undo_file.empty() && (status == EXIT_ROLLBACK_INCOMPLETE || report.waiting != 0))
        json_output::put_name(w, "undo_file", report.undo_file);
    if (report.waiting != 0) {
        json_output::key(w, "waiting_process");
        w.Int(report.waiting);
    }
    strings("notes", report.notes);
    strings("messages", report.messages);
    w.EndObject();
    w.EndObject();
    std::fwrite(buffer.GetString(), 1, buffer.GetSize(), stdout);
    std::fputc('\n', stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return status == 0 ? EXIT_TROUBLE : status;
    return status;
}

int rollback(const options& o)
{
    take_signals();
    apply_state::folder f;
    apply_state::lock l;
    if (const std::optional<int> refused = claim(f, l, "rollback"))
        return *refused;
    if (!apply_state::undo_exists(f)) {
        const std::string other = apply_state::other_namespace_undo(f);
        say("route_snapshot: nothing to roll back" + (other.empty() ? "" : " (" + foreign_undo_text(other) + ")"),
            stderr);
        return EXIT_NOTHING_WAITING;
    }
    if (o.discard) {
        if (const std::string why = apply_state::remove_undo(f); !why.empty()) {
            say("route_snapshot: " + why, stderr);
            return EXIT_TROUBLE;
        }
        say("discarded the undo file " + f.undo_path() + "; the state stays as it is");
        return 0;
    }
    host h;
    const int status = roll_back(h, f, o.verbose);
    if (status == 0)
        say("rolled back: the state in scope is as it was before the apply");
    return status;
}

int confirm()
{
    if (const std::optional<int> refused = need_admin("confirm", "nothing was confirmed"))
        return *refused;
    apply_state::folder f;
    if (const std::string why = apply_state::open_folder(f, false); !why.empty()) {
        say("route_snapshot: " + why, stderr);
        return EXIT_TROUBLE;
    }
    const std::string why = apply_state::send_confirmation(f);
    if (why.empty()) {
        say("confirmed");
        return 0;
    }
    // No apply waits, but one that died may have left its state to put back.
    if (const std::optional<apply_state::waiting_undo> u = apply_state::undo_waiting())
        say("route_snapshot: " + why + ", but " + apply_state::undo_waiting_text(u->path), stderr);
    else
        say("route_snapshot: " + why, stderr);
    return EXIT_NOTHING_WAITING;
}

}  // namespace

int run(const cli::arguments& a)
{
    options o;
    o.command = a.command;
    o.operands = a.operands;
    o.verbose = a.flag("--verbose");
    o.dry_run = a.flag("--dry-run");
    o.discard = a.flag("--discard");
    o.background = a.flag("--background");
    const bool only4 = a.flag("--ipv4"), only6 = a.flag("--ipv6");
    o.inet = only4 || !only6;
    o.inet6 = only6 || !only4;
    o.scope.all_protocols = a.flag("--all-protocols");
    o.scope.include_kernel = a.flag("--include-kernel");
    // The table's checks took every value in already.
    if (const std::optional<std::string> seconds = a.value("--confirm"))
        o.confirm_seconds = std::strtol(seconds->c_str(), nullptr, 10);
    for (const std::string& p : a.values("--proto"))
        o.scope.protocols.push_back(apply_scope::protocol_number(p).value_or(0));
    for (const std::string& t : a.values("--table"))
        o.scope.tables.push_back(apply_scope::table_number(t).value_or(0));
    if (o.command == "apply") {
        report.on = a.flag("--json");
        const int status = apply(o);
        return report.on ? print_report(status, o) : status;
    }
    if (o.command == "rollback")
        return rollback(o);
    return confirm();
}

}  // namespace apply_command
