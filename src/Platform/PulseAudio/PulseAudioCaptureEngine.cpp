#include "Platform/PulseAudio/PulseAudioCaptureEngine.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "QuendrixCore/Support/AppIdentity.h"
#include "QuendrixCore/Support/SignalStack.h"

namespace quendrix {

namespace {

// About 20 ms per delivered block, close to the 1024-frame blocks of a
// 48 kHz microphone, so that snapshots during a dictation stay fresh.
constexpr std::uint32_t kFragmentBytes = 320 * sizeof(float);

// A failure the library reported without a code still has to read as one.
int orUnknown(int error) { return error != 0 ? error : PA_ERR_UNKNOWN; }

bool isFinal(pa_context_state_t s) {
  return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

bool isFinal(pa_stream_state_t s) {
  return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
}

}  // namespace

// Everything the library's thread touches. Its callbacks run on that thread
// with the main-loop lock held; the states they report are guarded by mutex.
struct PulseAudioCaptureEngine::Session {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;  // used under the main-loop lock
  pa_stream* stream = nullptr;    // used under the main-loop lock

  std::mutex mutex;
  std::condition_variable changed;
  pa_context_state_t contextState = PA_CONTEXT_UNCONNECTED;  // guarded by mutex
  pa_stream_state_t streamState = PA_STREAM_UNCONNECTED;     // guarded by mutex

  std::shared_ptr<RingBuffer> buffer;
  SerialQueue* queue = nullptr;  // outlives the session
  std::chrono::milliseconds writeDelay{0};

  ~Session() { close(); }

  static void onContextState(pa_context* c, void* self) {
    // The first thing the loop's thread runs of ours (the connection's first
    // state change): it gets an alternate signal stack for the crash handler,
    // for as long as it runs.
    thread_local ThreadSignalStack signalStack;
    auto* s = static_cast<Session*>(self);
    const auto state = pa_context_get_state(c);
    {
      std::lock_guard lock(s->mutex);
      s->contextState = state;
    }
    s->changed.notify_all();
  }

  static void onStreamState(pa_stream* stream, void* self) {
    auto* s = static_cast<Session*>(self);
    const auto state = pa_stream_get_state(stream);
    {
      std::lock_guard lock(s->mutex);
      s->streamState = state;
    }
    s->changed.notify_all();
  }

  static void onReadable(pa_stream*, size_t, void* self) { static_cast<Session*>(self)->readAll(); }

  // Takes every block the library holds and hands each to the capture queue.
  // Main-loop lock held.
  void readAll() {
    if (stream == nullptr) return;
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr) {
        // The stream's frames are single floats; the server never splits one.
        std::vector<float> block(bytes / sizeof(float));
        std::memcpy(block.data(), data, block.size() * sizeof(float));
        if (!block.empty()) {
          queue->post([buffer = buffer, block = std::move(block), delay = writeDelay] {
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            buffer->write(block);
          });
        }
      }
      // data == nullptr with bytes > 0 is a hole in the stream: skip it.
      pa_stream_drop(stream);
    }
  }

  template <class Pred>
  bool waitUntil(std::chrono::steady_clock::time_point deadline, Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, pred);
  }

  bool contextReady() {
    std::lock_guard lock(mutex);
    return contextState == PA_CONTEXT_READY;
  }

  bool streamReady() {
    std::lock_guard lock(mutex);
    return streamState == PA_STREAM_READY;
  }

  // The library's error code of the last failure, never 0.
  int lastError() {
    pa_threaded_mainloop_lock(loop);
    const int error = pa_context_errno(context);
    pa_threaded_mainloop_unlock(loop);
    return orUnknown(error);
  }

  // Reads what the library still holds, then takes everything down. The
  // library's thread is joined before this returns, so no callback runs later.
  void close() {
    if (loop == nullptr) return;
    pa_threaded_mainloop_lock(loop);
    if (stream != nullptr) {
      if (pa_stream_get_state(stream) == PA_STREAM_READY) readAll();
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context != nullptr) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }
};

PulseAudioCaptureEngine::PulseAudioCaptureEngine(std::size_t bufferCapacity, Options options)
    : options_(std::move(options)),
      buffer_(std::make_shared<RingBuffer>(bufferCapacity)),
      queue_(std::string(kApplicationId) + ".audio.capture") {}

PulseAudioCaptureEngine::~PulseAudioCaptureEngine() {
  // The session's thread must be gone before the queue it posts to.
  session_.reset();
}

Expected<void, AudioCaptureError> PulseAudioCaptureEngine::start() {
  if (running_) return {};
  // Blocks of an earlier recording must not land in this one.
  queue_.waitUntilIdle();
  buffer_->reset();

  auto session = std::make_unique<Session>();
  session->buffer = buffer_;
  session->queue = &queue_;
  session->writeDelay = options_.queuedWriteDelay;
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;

  session->loop = pa_threaded_mainloop_new();
  if (session->loop == nullptr) return unexpected(AudioCaptureError::startFailed("cannot create the audio main loop"));
  session->context = pa_context_new(pa_threaded_mainloop_get_api(session->loop), std::string(kProductName).c_str());
  if (session->context == nullptr) {
    return unexpected(AudioCaptureError::startFailed("cannot create the audio server context"));
  }
  pa_context_set_state_callback(session->context, &Session::onContextState, session.get());
  if (pa_threaded_mainloop_start(session->loop) < 0) {
    return unexpected(AudioCaptureError::startFailed("cannot start the audio main loop"));
  }

  pa_threaded_mainloop_lock(session->loop);
  const int connected = pa_context_connect(session->context,
                                           options_.server.empty() ? nullptr : options_.server.c_str(),
                                           PA_CONTEXT_NOAUTOSPAWN, nullptr);
  const int connectError = connected < 0 ? orUnknown(pa_context_errno(session->context)) : 0;
  pa_threaded_mainloop_unlock(session->loop);
  if (connected < 0) return unexpected(AudioCaptureError::startFailed(pa_strerror(connectError)));

  if (!session->waitUntil(deadline, [&] { return isFinal(session->contextState); })) {
    return unexpected(AudioCaptureError::startFailed(pa_strerror(PA_ERR_TIMEOUT)));
  }
  if (!session->contextReady()) {
    return unexpected(AudioCaptureError::startFailed(pa_strerror(session->lastError())));
  }

  static const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, targetSampleRate, 1};
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = kFragmentBytes;

  pa_threaded_mainloop_lock(session->loop);
  session->stream = pa_stream_new(session->context, std::string(kProductName).c_str(), &spec, nullptr);
  int streamError = 0;
  if (session->stream == nullptr) {
    streamError = orUnknown(pa_context_errno(session->context));
  } else {
    pa_stream_set_state_callback(session->stream, &Session::onStreamState, session.get());
    pa_stream_set_read_callback(session->stream, &Session::onReadable, session.get());
    if (pa_stream_connect_record(session->stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
      streamError = orUnknown(pa_context_errno(session->context));
    }
  }
  pa_threaded_mainloop_unlock(session->loop);

  if (streamError == 0) {
    const bool settled = session->waitUntil(deadline, [&] {
      return isFinal(session->streamState) || session->contextState != PA_CONTEXT_READY;
    });
    if (!settled) return unexpected(AudioCaptureError::startFailed(pa_strerror(PA_ERR_TIMEOUT)));
    if (!session->streamReady()) streamError = session->lastError();
  }
  if (streamError != 0) {
    // No default source, or none that can give this format.
    if (streamError == PA_ERR_NOENTITY || streamError == PA_ERR_NOTSUPPORTED) {
      return unexpected(AudioCaptureError::formatUnavailable());
    }
    return unexpected(AudioCaptureError::startFailed(pa_strerror(streamError)));
  }

  session_ = std::move(session);
  running_ = true;
  return {};
}

std::vector<float> PulseAudioCaptureEngine::stop() {
  if (running_) {
    session_.reset();
    running_ = false;
  }
  // Every block handed over before the stream closed goes into the buffer
  // first, so the end of the last word is kept.
  queue_.waitUntilIdle();
  return buffer_->drain();
}

}  // namespace quendrix
