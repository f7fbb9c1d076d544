// Turns a synchronous libavcodec transform into an asynchronous encoder with media-transform events.
#include "platform/encoder/encoder.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace mz::platform::encoder {

namespace {

// Media Foundation's own codes for the two misuse cases, so failure texts read alike on both sides.
constexpr const char* kNotAccepting = "the encoder is not accepting input (0xC00D36B5)";
constexpr const char* kNoOutput = "the encoder has no output ready (0xC00D6D72)";
constexpr const char* kShutDown = "the encoder has been shut down (0xC00D3E85)";

class AsyncAdapter final : public AsyncH264Encoder {
public:
    AsyncAdapter(std::unique_ptr<H264Transform> transform, EncoderEventSink sink, std::size_t slots)
        : m_transform(std::move(transform))
        , m_sink(std::move(sink))
        , m_slots(slots == 0 ? 1 : slots)
        , m_sequence_header(m_transform->sequence_header())
    {
        // Started in the body, after every member above is constructed, because run() uses the
        // mutex, queues and flags at once.
        m_thread = std::thread([this] { run(); });
    }
    ~AsyncAdapter() override { shutdown(); }

    std::expected<void, std::string> process_input(std::shared_ptr<const Nv12Surface> surface, std::int64_t pts,
        std::int64_t duration) override
    {
        {
            std::lock_guard lock(m_mutex);
            // After shutdown() or a failed transform call, input is refused with the shut-down
            // text, not the not-accepting one.
            if (m_stopping || m_failed)
                return std::unexpected(kShutDown);
            // Each NeedInput event grants one permit. With slots = 2, two inputs are accepted and
            // a third is refused until run() has drained one input's output and posted NeedInput
            // again.
            if (m_permits == 0)
                return std::unexpected(kNotAccepting);
            --m_permits;
            m_inputs.push_back(Input { std::move(surface), pts, duration });
        }
        // Notified after the lock is released, so the woken adapter thread does not block straight
        // away on m_mutex.
        m_wake.notify_one();
        return {};
    }

    // Hands out queued packets oldest first, one per HaveOutput event; with none queued it returns
    // the no-output text rather than waiting.
    std::expected<H264Packet, std::string> process_output() override
    {
        std::lock_guard lock(m_mutex);
        if (m_outputs.empty())
            return std::unexpected(kNoOutput);
        H264Packet packet = std::move(m_outputs.front());
        m_outputs.pop_front();
        return packet;
    }

    std::vector<std::uint8_t> sequence_header() const override { return m_sequence_header; }

    // Runs only once, because m_shut_down is set under the lock; the destructor calls it too. The
    // thread is joined before flush() because only the adapter thread touches m_transform. Queued
    // inputs and undelivered packets are then dropped, which releases their surfaces.
    void shutdown() override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_shut_down)
                return;
            m_shut_down = true;
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        m_transform->flush();
        std::lock_guard lock(m_mutex);
        m_inputs.clear();
        m_outputs.clear();
    }

private:
    struct Input {
        std::shared_ptr<const Nv12Surface> surface;
        std::int64_t pts;
        std::int64_t duration;
    };

    // Every caller posts with m_mutex released, so the sink may call process_input() or
    // process_output() from inside the event without deadlocking.
    void post(EncoderEvent event)
    {
        if (m_sink)
            m_sink(event);
    }

    // After this, process_input() refuses everything, but packets already queued can still be
    // taken with process_output().
    void fail()
    {
        {
            std::lock_guard lock(m_mutex);
            m_failed = true;
        }
        post(EncoderEvent::Failure);
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "mz-h264-encode");
        // Start of stream: one NeedInput per input slot.
        {
            std::lock_guard lock(m_mutex);
            // Permits are set before the events go out, so a sink that answers NeedInput at once
            // finds its permit; input sent before this point is refused as not accepting.
            m_permits = m_slots;
        }
        for (std::size_t i = 0; i < m_slots; ++i)
            post(EncoderEvent::NeedInput);
        for (;;) {
            Input input;
            {
                std::unique_lock lock(m_mutex);
                // The predicate covers spurious wakeups; the thread sleeps until there is input or
                // a stop.
                m_wake.wait(lock, [&] { return m_stopping || !m_inputs.empty(); });
                // Stopping wins over queued input: pictures still waiting are not encoded, and
                // shutdown() clears them.
                if (m_stopping)
                    return;
                input = std::move(m_inputs.front());
                m_inputs.pop_front();
            }
            // Called without the lock, so callers can queue input and take packets while the
            // transform works.
            auto accepted = m_transform->process_input(input.surface->image(), input.pts, input.duration);
            // The picture has been copied or uploaded: the surface goes back to its pool now.
            input.surface.reset();
            if (!accepted) {
                fail();
                return;
            }
            // Drains every packet the transform has ready for this input, until it reports that it
            // needs more input.
            for (;;) {
                OutputPoll poll = m_transform->process_output();
                if (poll.status == OutputPoll::Status::NeedMoreInput)
                    break;
                if (poll.status == OutputPoll::Status::Failed) {
                    fail();
                    return;
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_outputs.push_back(std::move(poll.packet));
                }
                post(EncoderEvent::HaveOutput);
            }
            {
                std::lock_guard lock(m_mutex);
                // Once shutdown has begun, no further NeedInput is posted, and the permit is not
                // returned.
                if (m_stopping)
                    return;
                // The permit comes back only after this input's packets are queued, so at most
                // m_slots inputs are waiting or in the transform at any time.
                ++m_permits;
            }
            post(EncoderEvent::NeedInput);
        }
    }

    std::unique_ptr<H264Transform> m_transform; // adapter thread only (flush after join)
    EncoderEventSink m_sink;
    const std::size_t m_slots;
    const std::vector<std::uint8_t> m_sequence_header;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Input> m_inputs; // guarded by m_mutex
    std::deque<H264Packet> m_outputs; // guarded by m_mutex
    std::size_t m_permits = 0; // guarded by m_mutex: NeedInput events not yet answered
    bool m_stopping = false; // guarded by m_mutex
    bool m_failed = false; // guarded by m_mutex
    bool m_shut_down = false; // guarded by m_mutex
    std::thread m_thread;
};

} // namespace

// The adapter's thread is already running when this returns, so NeedInput events can reach the
// sink on that thread before the caller holds the pointer.
std::unique_ptr<AsyncH264Encoder> AsyncH264Encoder::start(std::unique_ptr<H264Transform> transform, EncoderEventSink sink,
    std::size_t input_slots)
{
    return std::make_unique<AsyncAdapter>(std::move(transform), std::move(sink), input_slots);
}

} // namespace mz::platform::encoder
