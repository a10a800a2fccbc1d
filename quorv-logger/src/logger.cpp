/*
 * Turns a configuration into a running logger. LoggerBuilder::build() finds and parses the
 * document; validate_and_start() checks it, makes the layers of each subscriber and joins them in
 * one Dispatch. ChannelOutputs collects the files and exporters opened on the way, keyed by
 * channel name, so subscribers connected to the same channel share one writer or exporter.
 * Truncation and process-wide registration wait for commit(), which runs just before the dispatch
 * is installed; a failure before that leaves the cleanup to the ChannelOutputs destructor.
 */
#include "quorv-logger/src/logger.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "quorv-logger/src/format.hpp"
#include "quorv-logger/src/jaeger.hpp"
#include "quorv-logger/src/trace.hpp"

namespace quorv::logger {
namespace {

// Keeps SIGPIPE blocked in the calling thread while it lives, so a write to a pipe nobody reads
// fails with EPIPE instead of killing the process; a SIGPIPE raised meanwhile is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the write belongs to someone else, so the destructor must
    // not consume it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec zero{};
      // The zero timeout makes this a poll that removes the pending signal without waiting. It has
      // to come before the old mask returns, because unblocking a pending SIGPIPE would deliver
      // it.
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  void note(int error) { raised_ = raised_ || error == EPIPE; }

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// One open output descriptor; lines from several threads never interleave.
class Writer {
 public:
  // guard_pipe: the descriptor may be a pipe whose reader has gone (standard output).
  Writer(int fd, bool owned, bool guard_pipe = false) : fd_(fd), owned_(owned), guard_pipe_(guard_pipe) {}
  ~Writer() {
    if (owned_) ::close(fd_);
  }
  void write(const std::string& data) {
    // Held across the whole of write_all, since one line may need several write calls and another
    // thread's line could otherwise land between them.
    std::lock_guard lock(mutex_);
    if (!guard_pipe_) {
      write_all(data);
      return;
    }
    SigpipeBlock block;
    block.note(write_all(data));
  }
  int fd() const { return fd_; }

 private:
  // 0, or the errno of the failed write.
  int write_all(const std::string& data) {
    // Counts the bytes already accepted: if a write takes 60 of 100 bytes, the next call offers
    // the remaining 40. A result of 0 is treated as EIO, because retrying it could loop without
    // progress.
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;  // a failing log output is not the caller's problem
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  int fd_;
  bool owned_;
  bool guard_pipe_;
  std::mutex mutex_;
};

class FormatLayer : public Layer {
 public:
  // console: colour only while the output is a terminal (asked per event: a daemon redirects it).
  FormatLayer(std::shared_ptr<Writer> writer, OutputFormat format, bool console = false)
      : writer_(std::move(writer)), format_(format), console_(console) {}
  void on_event(const Event& event, const SpanRegistry& registry) override {
    // A layer that is not a console passes true without asking; a console needs both a format
    // other than JSON and a terminal.
    const bool colour = !console_ || (format_ != OutputFormat::Json && ::isatty(writer_->fd()) == 1);
    writer_->write(format_event(format_, event, registry, thread_display_name(), colour));
  }

 private:
  std::shared_ptr<Writer> writer_;
  OutputFormat format_;
  bool console_;
};

std::shared_ptr<Writer> console_writer() {
  // All console layers share this writer, so its one mutex also keeps lines from different
  // channels apart. It does not own the descriptor, so standard output stays open when the writer
  // is destroyed.
  static auto writer = std::make_shared<Writer>(STDOUT_FILENO, false, true);
  return writer;
}

std::string read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int error = errno;
      ::close(fd);
      throw IoError(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A difference between the bytes and their valid_utf8 form counts as malformed input, so the
  // file is rejected rather than silently altered.
  if (valid_utf8(text) != text) throw std::runtime_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

struct ChannelOutputs::Impl {
  struct OpenFile {
    std::string path;
    std::shared_ptr<Writer> writer;
    // True only if this start made the file; the rollback deletes no others.
    bool created = false;
  };
  // Held by reference, so the map must outlive this object; validate_and_start passes the Logger's
  // own member.
  const Substitutions& substitutions;
  std::vector<Attribute> resource;
  std::map<std::string, OpenFile> files;  // by channel name: a file channel is opened once per start
  std::map<std::string, std::shared_ptr<SpanExporter>> exporters;
  bool jaeger = false;  // a Jaeger channel was started: its propagator goes live with it
  bool committed = false;

  std::shared_ptr<Writer> open_file(const std::string& name, const FileChannel& channel) {
    if (auto it = files.find(name); it != files.end()) return it->second.writer;
    std::string path = expand_placeholders(channel.path, substitutions);
    // O_NONBLOCK keeps the open from waiting for a reader on a FIFO and is cleared once the file
    // proves regular. O_NOFOLLOW refuses a symbolic link as the last path component, and O_NOCTTY
    // stops a terminal from becoming the controlling one.
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    bool created = false;
    // O_EXCL reveals who made the file: success means it is new, while EEXIST leads to a second
    // open of the existing file with created left false.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) fail(path, errno);
    struct stat st {};
    // Only regular files are accepted, since commit() truncates them. The descriptor has no Writer
    // yet, so it must be closed here before fail() throws.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      fail(path, error);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto writer = std::make_shared<Writer>(fd, true);
    files.emplace(name, OpenFile{path, writer, created});
    return writer;
  }

  [[noreturn]] static void fail(const std::string& path, int error) {
    try {
      // Thrown and caught at once so that the system error becomes the nested cause of the message
      // with the path, and error_chain() can list both.
      throw IoError(error);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Failed to create log file: " + path));
    }
  }
};

ChannelOutputs::ChannelOutputs(const Substitutions& substitutions)
    : impl_(std::make_unique<Impl>(Impl{substitutions, {}, {}, {}, false})) {
  // Each substitution also becomes a resource attribute, which both kinds of exporter receive when
  // they are constructed.
  for (const auto& [name, value] : substitutions) impl_->resource.emplace_back(name, value);
}

ChannelOutputs::~ChannelOutputs() {
  // Without a commit, files that existed beforehand stay in place and new ones are unlinked. The
  // descriptors close when the last shared Writer goes, which may be later if a layer still holds
  // it.
  if (impl_->committed) return;
  for (auto& [name, file] : impl_->files)
    if (file.created) ::unlink(file.path.c_str());
  for (auto& [name, exporter] : impl_->exporters) exporter->shutdown();
}

std::unique_ptr<Layer> ChannelOutputs::layer(const std::string& name, const Channel& channel) {
  if (channel.disable) return nullptr;
  switch (channel.channel_kind()) {
    case ChannelKind::Void:
    case ChannelKind::Syslog: return nullptr;
    case ChannelKind::Console: {
      auto format = std::get<ConsoleChannel>(channel.kind).format;
      if (format == OutputFormat::OpenTelemetry) {
        // A second subscriber on this channel gets a new TraceLayer over the same exporter.
        auto it = impl_->exporters.find(name);
        if (it == impl_->exporters.end())
          it = impl_->exporters.emplace(name, std::make_shared<StdoutExporter>(impl_->resource)).first;
        return std::make_unique<TraceLayer>(it->second);
      }
      return std::make_unique<FormatLayer>(console_writer(), format, /*console=*/true);
    }
    case ChannelKind::File: {
      const auto& file = std::get<FileChannel>(channel.kind);
      if (file.format == OutputFormat::OpenTelemetry) throw LoggerError::open_telemetry_format_not_supported();
      return std::make_unique<FormatLayer>(impl_->open_file(name, file), file.format);
    }
    case ChannelKind::Jaeger: {
      auto it = impl_->exporters.find(name);
      if (it == impl_->exporters.end()) {
        auto exporter =
            std::make_shared<JaegerExporter>(std::get<JaegerChannel>(channel.kind).service_name, impl_->resource);
        it = impl_->exporters.emplace(name, std::move(exporter)).first;
      }
      impl_->jaeger = true;
      return std::make_unique<TraceLayer>(it->second);
    }
  }
  return nullptr;
}

void ChannelOutputs::commit() {
  // Truncation comes first because it can throw: exporters and the propagator become process-wide
  // only after every file has been emptied.
  for (auto& [name, file] : impl_->files) {
    if (::ftruncate(file.writer->fd(), 0) != 0) Impl::fail(file.path, errno);
  }
  for (auto& [name, exporter] : impl_->exporters) register_exporter(exporter);
  if (impl_->jaeger) set_text_map_propagator(std::make_shared<JaegerPropagator>());
  // Set last, so an exception from any step above still leaves the destructor to clean up.
  impl_->committed = true;
}

std::vector<FilteredLayer> Logger::subscriber_to_layer(
    const SubscriberConfig& subscriber, const std::vector<std::pair<std::string, const Channel*>>& channels,
    ChannelOutputs& outputs) const {
  std::vector<std::unique_ptr<Layer>> layers;
  for (const auto& [name, channel] : channels)
    if (auto layer = outputs.layer(name, *channel)) layers.push_back(std::move(layer));

  // One filter serves all layers of the subscriber. The default level is added first and the
  // interests follow in configuration order. Two recording channels and one disabled channel give
  // two entries that point to the same filter.
  auto filter = std::make_shared<Filter>();
  std::string_view word = level_word(subscriber.default_level);
  // No event is fatal: a subscriber at that level passes only what its interests name.
  filter->add_directive(word == "fatal" ? "off" : word);
  for (const auto& interest : subscriber.interests) filter->add_directive(interest);

  std::vector<FilteredLayer> out;
  for (auto& layer : layers) out.push_back(FilteredLayer{filter, std::move(layer)});
  return out;
}

LoggerGuard Logger::validate_and_start() const {
  config_.validate();
  ChannelOutputs outputs(substitutions_);
  std::vector<FilteredLayer> layers;
  for (const auto& subscriber : config_.subscriber) {
    std::vector<std::pair<std::string, const Channel*>> channels;
    // The pointers refer into config_, which outlives this loop, so no channel is copied.
    for (const auto& name : subscriber.connect_to) channels.emplace_back(name, &config_.channel.at(name));
    for (auto& layer : subscriber_to_layer(subscriber, channels, outputs)) layers.push_back(std::move(layer));
  }
  // Tested before commit() so that a second start leaves existing log files untouched. The install
  // below reports the same error if another thread installs a subscriber in between.
  if (global_subscriber()) throw std::runtime_error("a global default subscriber has already been set");
  auto dispatch = std::make_shared<Dispatch>(std::move(layers));
  outputs.commit();
  if (!install_global_subscriber(dispatch))
    throw std::runtime_error("a global default subscriber has already been set");
  return LoggerGuard(true);
}

Logger LoggerBuilder::build() const {
  // Without a source the built-in document is used, and its text also serves as the recorded
  // source.
  if (!source_)
    return Logger(Config::from_str(kDefaultConfig), std::string(kDefaultConfig),
                  substitutions_.value_or(Substitutions{}));

  std::string text = valid_utf8(source_->native());
  // A path with a placeholder is an error if no substitution was ever added. The message names the
  // first placeholder, with the LoggerError nested as its cause.
  if (!substitutions_) {
    if (auto name = first_placeholder(text)) {
      try {
        throw LoggerError::context_map_not_initialized(*name);
      } catch (const LoggerError& error) {
        std::throw_with_nested(std::runtime_error(fmt::format("error looking key '{}' up: {}", *name, error.what())));
      }
    }
  }
  std::string path = expand_placeholders(text, substitutions_.value_or(Substitutions{}));
  std::string document;
  // Covers only the reading: open, read and UTF-8 errors are nested under the expanded path, while
  // parse errors from Config::from_str pass through unchanged.
  try {
    document = read_text_file(path);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("Config file `" + path + "`"));
  }
  return Logger(Config::from_str(document), *source_, substitutions_.value_or(Substitutions{}));
}

LoggerGuard& LoggerGuard::operator=(LoggerGuard&& other) noexcept {
  if (this != &other) {
    // The export this guard already holds is shut down before it takes over the other's state. The
    // exchange leaves the source inactive, so its destructor does nothing.
    if (active_) shutdown_tracer_provider();
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

LoggerGuard::~LoggerGuard() {
  if (active_) shutdown_tracer_provider();
}

// The text is built once here, so what() can return a stable pointer. On Linux, error 2 reads "No
// such file or directory (os error 2)".
IoError::IoError(int error)
    : std::system_error(error, std::system_category()),
      text_(fmt::format("{} (os error {})", std::strerror(error), error)) {}

LoggerError LoggerError::config() { return {Error::Config, {}, "Configuration Error"}; }
LoggerError LoggerError::already_initialized() {
  return {Error::AlreadyInitialized, {}, "Logging subscriber registry is already initialized"};
}
LoggerError LoggerError::failure() {
  return {Error::Failure, {}, "General Failure (blue-screened the logging facility)"};
}
LoggerError LoggerError::invalid_logger_index(std::size_t index) {
  return {Error::InvalidLoggerIndex, std::to_string(index),
          fmt::format("Invalid logger index (out of bounds) {}", index)};
}
LoggerError LoggerError::context_map_not_initialized(std::string name) {
  // Built before the name is moved into the payload, since it needs the name's content.
  std::string display = "Context map isn't initialized " + name;
  return {Error::ContextMapNotInitialized, std::move(name), std::move(display)};
}
LoggerError LoggerError::reload_error(std::string_view cause_text) {
  return {Error::ReloadError, {}, fmt::format("Layer reload error: {}", cause_text)};
}
LoggerError LoggerError::global_subscriber() {
  return {Error::GlobalSubscriber, {}, "Logging subscriber registry is not initialized"};
}
LoggerError LoggerError::open_telemetry_format_not_supported() {
  return {Error::OpenTelemetryFormatNotSupported, {}, "Open Telemetry format is not supported on this channel type"};
}

}  // namespace quorv::logger
