// Stand-in for the document handler library, for kavri's tests and
// benchmarks. It implements the two entry points of kavri/handler_api.h with
// behaviour a test sets through standin_control.h, and records every call.

#include "handler_api.h"
#include "standin_control.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#ifndef ZEB_STANDIN_RECORDING
#  define ZEB_STANDIN_RECORDING 1
#endif

#if ZEB_STANDIN_RECORDING
#  include <chrono>
#  include <condition_variable>
#  include <thread>
#  include <vector>
#  ifdef _WIN32
#    ifndef WIN32_LEAN_AND_MEAN
#      define WIN32_LEAN_AND_MEAN
#    endif
#    ifndef NOMINMAX
#      define NOMINMAX
#    endif
#    include <windows.h>
#  else
#    include <pthread.h>
#  endif
#endif

namespace {

constexpr int kEntries = 2;

void *default_handler() {
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(0x5eb0));
}

bool valid_entry(int entry) { return entry >= 0 && entry < kEntries; }

// What an entry point hands back. The atomics let the entry points read them
// without the mutex when recording is off.
struct Result {
    std::atomic<int> status{0};
    std::atomic<char *> message{nullptr};
};

Result g_results[kEntries];
std::atomic<void *> g_handler{default_handler()};

// Guards g_messages and, with recording on, everything below it.
std::mutex g_mutex;

// Message copies. They are never freed, so a pointer handed out stays valid
// even when a test changes or resets the result while a call is running.
std::list<std::string> g_messages;

char *intern_locked(const char *text) {
    for (std::string &known : g_messages) {
        if (known == text) {
            return &known[0];
        }
    }
    g_messages.emplace_back(text);
    return &g_messages.back()[0];
}

struct Outcome {
    int status;
    char *message;
    void *handler;
};

Outcome snapshot(int entry) {
    return Outcome{g_results[entry].status.load(),
                   g_results[entry].message.load(), g_handler.load()};
}

#if ZEB_STANDIN_RECORDING

constexpr auto kHoldTimeout = std::chrono::seconds(30);

std::vector<zebtest_call> g_calls;
unsigned long long g_reset_epoch = 0;
int g_delay_ms[kEntries] = {0, 0};
bool g_held[kEntries] = {false, false};
unsigned long long g_release_generation = 0;
int g_waiting = 0;
std::condition_variable g_opened;

unsigned long long current_thread() {
#  ifdef _WIN32
    return static_cast<unsigned long long>(GetCurrentThreadId());
#  else
    // pthread_t is an integer on Linux and a pointer on macOS; CPython's
    // threading.get_ident() makes the same cast.
    return (unsigned long long)(std::uintptr_t)pthread_self();
#  endif
}

void open_holds_locked() {
    for (bool &held : g_held) {
        held = false;
    }
    ++g_release_generation;
    g_opened.notify_all();
}

// Records the call, then applies the delay and the hold of `entry`. The
// outcome is the one set when the call began, unless a hold times out.
Outcome run_call(zebtest_call record, void **handler, char **errmess) {
    const int entry = record.entry;
    std::unique_lock<std::mutex> lock(g_mutex);
    Outcome outcome = snapshot(entry);
    if (entry == ZEBTEST_ENABLE) {
        record.handler = outcome.status == 0 ? outcome.handler : nullptr;
    }
    // What the out-parameters held, read only where this call writes them:
    // passed a double, ctypes puts it in a floating-point register, and the
    // pointers the library reads after it may point anywhere.
    if (entry == ZEBTEST_ENABLE && outcome.status == 0 && handler != nullptr) {
        record.handler_on_entry = *handler;
    }
    if (outcome.message != nullptr && errmess != nullptr) {
        record.errmess_on_entry = *errmess;
    }
    record.thread = current_thread();
    g_calls.push_back(record);
    const std::size_t index = g_calls.size() - 1;
    const unsigned long long epoch = g_reset_epoch;

    if (g_delay_ms[entry] > 0) {
        const int ms = g_delay_ms[entry];
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        lock.lock();
    }
    if (g_held[entry]) {
        const unsigned long long generation = g_release_generation;
        ++g_waiting;
        const bool opened = g_opened.wait_for(lock, kHoldTimeout, [&] {
            return g_release_generation != generation || !g_held[entry];
        });
        --g_waiting;
        if (!opened) {
            outcome.status = ZEBTEST_HOLD_TIMED_OUT;
            outcome.message =
                intern_locked("zebtest: held call was not released in 30 s");
            if (entry == ZEBTEST_ENABLE && epoch == g_reset_epoch &&
                index < g_calls.size()) {
                g_calls[index].handler = nullptr;
            }
        }
    }
    return outcome;
}

#else  // !ZEB_STANDIN_RECORDING

Outcome run_call(const zebtest_call &record, void **, char **) {
    return snapshot(record.entry);
}

#endif

zebtest_call new_record(int entry, void *context) {
    zebtest_call record{};
    record.entry = entry;
    record.context = context;
    return record;
}

void finish(const Outcome &outcome, char **errmess) {
    if (outcome.message != nullptr && errmess != nullptr) {
        *errmess = outcome.message;
    }
}

}  // namespace

#ifndef ZEBTEST_OMIT_ENABLE
int zeb_doc_handler_enable_no_throw(void *context, const char *locale,
                                    void **handler, char **errmess) {
    zebtest_call record = new_record(ZEBTEST_ENABLE, context);
#  if ZEB_STANDIN_RECORDING
    record.locale_is_null = locale == nullptr ? 1 : 0;
    if (locale != nullptr) {
        std::size_t n = 0;
        while (n + 1 < sizeof record.locale && locale[n] != '\0') {
            record.locale[n] = locale[n];
            ++n;
        }
        record.locale[n] = '\0';
    }
#  else
    (void)locale;
#  endif
    const Outcome outcome = run_call(record, handler, errmess);
    if (outcome.status == 0 && handler != nullptr) {
        *handler = outcome.handler;
    }
    finish(outcome, errmess);
    return outcome.status;
}
#endif

#ifndef ZEBTEST_OMIT_CONFIGURE
int zeb_doc_handler_configure_no_throw(void *context, void *handler, int name,
                                       int value, char **errmess) {
    zebtest_call record = new_record(ZEBTEST_CONFIGURE, context);
    record.handler = handler;
    record.name = name;
    record.value = value;
    const Outcome outcome = run_call(record, nullptr, errmess);
    finish(outcome, errmess);
    return outcome.status;
}
#endif

extern "C" {

void zebtest_reset(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Result &result : g_results) {
        result.status.store(0);
        result.message.store(nullptr);
    }
    g_handler.store(default_handler());
#if ZEB_STANDIN_RECORDING
    g_calls.clear();
    ++g_reset_epoch;
    for (int &ms : g_delay_ms) {
        ms = 0;
    }
    open_holds_locked();
#endif
}

void zebtest_set_result(int entry, int status, const char *message) {
    if (!valid_entry(entry)) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_results[entry].status.store(status);
    g_results[entry].message.store(message == nullptr ? nullptr
                                                      : intern_locked(message));
}

void zebtest_set_handler(void *handler) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handler.store(handler);
}

void zebtest_set_delay_ms(int entry, int ms) {
#if ZEB_STANDIN_RECORDING
    if (valid_entry(entry)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_delay_ms[entry] = ms > 0 ? ms : 0;
    }
#else
    (void)entry;
    (void)ms;
#endif
}

void zebtest_hold(int entry, int on) {
#if ZEB_STANDIN_RECORDING
    if (valid_entry(entry)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_held[entry] = on != 0;
        if (on == 0) {
            g_opened.notify_all();
        }
    }
#else
    (void)entry;
    (void)on;
#endif
}

int zebtest_waiting(void) {
#if ZEB_STANDIN_RECORDING
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_waiting;
#else
    return 0;
#endif
}

void zebtest_release(void) {
#if ZEB_STANDIN_RECORDING
    std::lock_guard<std::mutex> lock(g_mutex);
    open_holds_locked();
#endif
}

int zebtest_call_struct_size(void) {
    return static_cast<int>(sizeof(zebtest_call));
}

int zebtest_call_count(void) {
#if ZEB_STANDIN_RECORDING
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_calls.size());
#else
    return 0;
#endif
}

int zebtest_get_call(int index, struct zebtest_call *out) {
#if ZEB_STANDIN_RECORDING
    std::lock_guard<std::mutex> lock(g_mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= g_calls.size() ||
        out == nullptr) {
        return -1;
    }
    *out = g_calls[static_cast<std::size_t>(index)];
    return 0;
#else
    (void)index;
    (void)out;
    return -1;
#endif
}

}  // extern "C"
