/*
 * Turns an argument list into one CommandLineWrapper, or throws CommandLineError for help, version
 * and usage errors. parse_command_line builds a CLI11 command tree, lets the parser write into the
 * Values stored beside it, and hands the tree to records, which copies the fields of the selected
 * command into its own record type. Help texts that CLI11 has no place for are registered in a
 * HelpFormatter during the build. The tree is made afresh for each call, so nothing carries over
 * from one parse to the next. A new command needs a pointer in Tree, a declaration in build_tree
 * and a branch in records.
 */
#include "quorv/src/vey/cli/module.hpp"

#include <CLI/CLI.hpp>

#include "quorv/src/vey/cli/help.hpp"
#include "quorv/src/vey/cli/utils.hpp"
#include "quorv/src/vey/config/consts.hpp"

namespace quorv::vey::cli {
namespace {

using error::CommandLineError;

// Text for the version flags. The help formatter gets the bare version instead, because it prints
// the command path in front of it.
const std::string kVersionLine = std::string("quorv ") + config::consts::QUORV_VERSION;

// Values the parser fills; turned into the records once parsing succeeded.
struct Values {
  // Counts the -v flags given before the group name, so -vv gives 2. rectify and now declare their
  // own -v with separate fields, so the position of the flag decides which field it sets.
  std::uint64_t verbosity = 0;

  std::string rectify_path;
  bool rectify_all = false, rectify_long = false, rectify_verbose = false;
  std::string now_depth;
  bool now_verbose = false, now_dry_run = false;
  bool stores_porcelain = false;
  std::string memory_vorn_id;

  // Already split at commas: `-o ro,noatime -o sync` gives three elements.
  std::vector<std::string> mount_opts;
  std::string mount_source, mount_point;
  bool mount_log = false, mount_dac = false, mount_use_unstable = false;
  std::string mount_source_driver, mount_storage_driver;
  std::string umount_target;
  std::string mkfs_target, mkfs_backend, mkfs_source;
  std::vector<std::string> mkfs_options;

  std::string upgrade_channel, upgradeable_channel, kernel_version;

  std::string init_device;
  std::string bind_device, bind_mnt;
};

// The parser together with everything it refers to. The root App owns the commands and options, so
// the raw pointers below stay valid only as long as `app` does.
struct Tree {
  std::unique_ptr<CLI::App> app;
  std::shared_ptr<HelpFormatter> help;
  // The options hold references to these fields. The Tree must therefore stay at one address once
  // built, which is why build_tree returns it on the heap.
  Values v;
  CLI::App *rectify, *now, *from, *stores, *show, *memory, *mark_pristine;
  CLI::App *filesystem, *mount, *umount, *mkfs;
  CLI::App *config, *upgrade, *upgradeable, *kernel, *build_info;
  CLI::App *storage, *init, *bind;
  // Kept for options whose absence matters. The bound string alone can't tell an option that was
  // left out from one given an empty value, so records asks these pointers for their count.
  CLI::Option *now_depth_opt, *mount_source_driver_opt, *mount_storage_driver_opt;
  CLI::Option *mkfs_backend_opt, *mkfs_source_opt, *mkfs_options_opt;
  CLI::Option *upgrade_channel_opt, *upgradeable_channel_opt, *kernel_version_opt;
};

// Adds a command below `parent`. Without a long text the --help page falls back to the short
// description. The new App copies the parent's formatter and help flags at this moment, so those
// must be set on the root first.
CLI::App* add_command(Tree& t, CLI::App* parent, const std::string& name, const std::string& about,
                      const std::string& long_about = {}) {
  CLI::App* sub = parent->add_subcommand(name, about);
  // Repeated for each command because CLI11 passes the help flags on to subcommands but not the
  // version flag.
  sub->set_version_flag("-V,--version", kVersionLine, "Print version information");
  if (!long_about.empty()) t.help->long_about[sub] = long_about;
  return sub;
}

// A -o style option: one value per occurrence, split at commas, repeatable.
CLI::Option* add_list(CLI::App* app, const std::string& flags, std::vector<std::string>& into,
                      const std::string& help) {
  // A vector option would by default go on taking the arguments that follow it, so `-o ro src mnt`
  // would swallow both positionals. One value per occurrence stops that, and TakeAll joins the
  // values of repeated options instead of rejecting them.
  return app->add_option(flags, into, help)
      ->delimiter(',')
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Adds an option and registers its value name. Without that name the help page would show it like
// a flag, with no "<...>" after it.
CLI::Option* add_value(Tree& t, CLI::App* app, const std::string& flags, std::string& into, const std::string& value,
                       const std::string& help) {
  CLI::Option* opt = app->add_option(flags, into, help);
  t.help->value_name[opt] = value;
  return opt;
}

// Declares the whole command line. The order matters in two ways: the root settings come before
// the first add_command, which copies them, and commands and options appear on the help pages in
// the order they are added.
std::unique_ptr<Tree> build_tree() {
  auto t = std::make_unique<Tree>();
  auto& v = t->v;
  t->help = std::make_shared<HelpFormatter>();
  t->help->version = config::consts::QUORV_VERSION;
  // The explicit name keeps CLI11 from taking the program name out of argv[0], so usage lines
  // start with "quorv" however the binary was called.
  t->app = std::make_unique<CLI::App>("", "quorv");
  CLI::App* app = t->app.get();
  app->formatter(t->help);
  // Two separate flags, so that -h raises CallForHelp and --help raises CallForAllHelp. The
  // handlers in parse_command_line pick the short or the long page by that type.
  app->set_help_flag("-h", "Print help information");
  app->set_help_all_flag("--help", "Print help information");
  app->set_version_flag("-V,--version", kVersionLine, "Print version information");
  app->add_flag("-v", v.verbosity, "Increase reporting verbosity");
  // Exactly one group per call. The maximum of one is inherited by the subcommands, while the
  // minimum is not, so each group states its own below.
  app->require_subcommand(1);

  // rectify
  t->rectify = add_command(*t, app, "rectify", "Rectify an attacked file system",
                           "Rectify an attacked file system.\n\nAll deleted files and directories bring themselves "
                           "back. All damaged files and directories self-repair to their last known good state "
                           "across all memoirs.");
  // The subcommand is optional here: `quorv rectify <path>` is complete by itself, and its usage
  // line shows [SUBCOMMAND] rather than <SUBCOMMAND>.
  t->rectify->require_subcommand(0, 1);
  t->rectify->add_option("path", v.rectify_path, "path to the QUORV filesystem")->required();
  t->rectify->add_flag("-a,--all", v.rectify_all);
  t->rectify->add_flag("-l,--long", v.rectify_long);
  t->rectify->add_flag("-v,--verbose", v.rectify_verbose);
  t->now = add_command(*t, t->rectify, "now",
                       "Rescue a filesystem Immediately restores a filesystem to a known good state. This is the same "
                       "as running `quorv recover from last 2 hours` on the filesystem");
  t->now_depth_opt = add_value(*t, t->now, "-d,--depth", v.now_depth, "depth",
                               "optionally provide how many levels of vey-point groups to go back in the filesystem "
                               "default: 1");
  // The depth stays a string and is only checked here; records converts it with the same function.
  // A non-empty return is the error text and an empty one accepts the value, so `-d x` ends as a
  // usage error before records runs.
  t->now_depth_opt->check(CLI::Validator(
      [](std::string& value) -> std::string {
        if (utils::parse_u64(value)) return {};
        return "invalid value '" + value + "': not an unsigned 64-bit number";
      },
      "", "u64"));
  t->now->add_flag("-v,--verbose", v.now_verbose, "verbose output");
  t->now->add_flag("-n,--dry-run", v.now_dry_run,
                   "dry run - do not actually restore anything just show what would be restored");
  t->from = add_command(*t, t->rectify, "from",
                        "Provide ranged list of times or memory-blocks to consider when performing recovering");
  t->stores = add_command(*t, t->rectify, "stores", "Show recoverable stores");
  t->stores->add_flag("--porcelain", v.stores_porcelain, "show porcelain output");
  t->show = add_command(*t, t->rectify, "show", "Show recovery points");
  t->memory = add_command(*t, t->rectify, "memory", "Convert transient point to permanent memory");
  t->memory->add_option("vorn-id", v.memory_vorn_id, "optionally provide id of transient recovery memory")->required();
  t->mark_pristine = add_command(*t, t->rectify, "mark-pristine",
                                 "Mark the current state as pristine. This will affect future recover operations");

  // filesystem
  t->filesystem = add_command(*t, app, "filesystem", "Configure QUORV filesystem",
                              "Configure QUORV filesystem.\n\nIf you have not already, you need to configure a Plexic "
                              "Vorn store before you can use it as a Plexic Vorn File System. Usage: quorv storage "
                              "--help\n\nOr read documentation for details.");
  t->filesystem->require_subcommand(1);
  t->mount = add_command(*t, t->filesystem, "mount", "Mount a filesystem",
                         "mount Plexic Vorn File System\n\nMounts QUORV filesystem on <source> at <mount-point>,\n\n"
                         "IMPORTANT NOTE: You can specify a source-driver, however please don't unless you really know "
                         "what you are doing. Let QUORV figure out which driver is the correct one for the situation.");
  // add_list has no access to the Tree, so the value name is registered here under the pointer it
  // returns. The "..." after the name on the help page depends on this entry too.
  t->help->value_name[add_list(t->mount, "-o", v.mount_opts, "mount options")] = "opts";
  t->mount->add_option("source", v.mount_source, "source directory or file-system must be specified")->required();
  t->mount->add_option("mount-point", v.mount_point, "mount-point must be specified")->required();
  CLI::Option* log = t->mount->add_flag("-l,--log", v.mount_log, "Enable logging");
  t->help->long_help[log] = "Enable logging\n\nSee documentation on QUORV_LOG flag on how to Capture all I/O activity.";
  t->mount_source_driver_opt =
      add_value(*t, t->mount, "--source-driver", v.mount_source_driver, "source-driver", "front-end source-driver");
  t->mount_storage_driver_opt =
      add_value(*t, t->mount, "--storage-driver", v.mount_storage_driver, "storage-driver", "back-end storage driver");
  CLI::Option* dac =
      t->mount->add_flag("--dac", v.mount_dac, "(DON'T USE IN PROD: UNSTABLE!) Enable builtin DAC security");
  t->help->long_help[dac] =
      "(DON'T USE IN PROD: UNSTABLE!) Enable builtin DAC security\n\nDo not use this unless you know what you are "
      "doing!";
  CLI::Option* unstable =
      t->mount->add_flag("--use-unstable", v.mount_use_unstable, "Verify usage of unstable features");
  // --dac without --use-unstable fails the parse. The reverse is allowed.
  dac->needs(unstable);

  t->umount = add_command(*t, t->filesystem, "umount", "Unmount a filesystem");
  t->umount->add_option("target", v.umount_target, "`target`: mount-point or device to unmount")->required();

  t->mkfs = add_command(*t, t->filesystem, "mkfs", "Create a QUORV filesystem");
  t->mkfs->add_option("target", v.mkfs_target, "storage location where filesystem will be initialized")->required();
  t->mkfs_backend_opt = add_value(*t, t->mkfs, "-D,--driver", v.mkfs_backend, "backend",
                                  "backend-store determines what type of storage you want to use QUORV on");
  // The check does not show on the help page, so the next statement repeats the two words for the
  // formatter. records also relies on this check, as it compares with "key-value" only.
  t->mkfs_backend_opt->check(CLI::IsMember({"flat-file", "key-value"}));
  t->help->possible_values[t->mkfs_backend_opt] = {"flat-file", "key-value"};
  t->mkfs_source_opt = add_value(*t, t->mkfs, "-s,--source", v.mkfs_source, "source",
                                 "source directory or block device, used to populate the data. If not specified, no "
                                 "data is populated");
  t->mkfs_options_opt = add_list(t->mkfs, "-o", v.mkfs_options, "advanced options (see documentation for details)");
  // Sets only the text shown as "[default: ...]" and leaves mkfs_options empty. The real default
  // list is in records, and the two must be changed together.
  t->mkfs_options_opt->default_str("quiet,force,defaults");
  t->help->value_name[t->mkfs_options_opt] = "options";

  // config
  t->config = add_command(*t, app, "config", "Configure QUORV software",
                          "Configure QUORV software.\n\nConfigures QUORV software and services itself.");
  // config, like filesystem and storage, can't stand alone. records depends on this when it treats
  // the last command of such a group as a plain else.
  t->config->require_subcommand(1);
  t->upgrade = add_command(*t, t->config, "upgrade", "Update QUORV software");
  t->upgrade_channel_opt =
      add_value(*t, t->upgrade, "-c,--channel", v.upgrade_channel, "channel", "Select channel default: stable");
  t->upgradeable = add_command(*t, t->config, "upgradeable", "Check if a new software is upgradeable");
  t->upgradeable_channel_opt =
      add_value(*t, t->upgradeable, "-c,--channel", v.upgradeable_channel, "channel", "Select channel default: stable");
  t->kernel = add_command(*t, t->config, "kernel", "Configure kernel module(s)");
  t->kernel_version_opt = add_value(*t, t->kernel, "-k,--kernel-version", v.kernel_version, "kernel-version",
                                    "Kernel version to compile for (default: current) all: Compile modules for all "
                                    "installed kernels X.Y.Z: Compile modules for kernel X.Y.Z");
  t->build_info = add_command(*t, t->config, "build-info", "Show Build Information");

  // storage
  t->storage = add_command(*t, app, "storage", "Configure QUORV backend-storage",
                           "Configure QUORV backend-storage.\n\nThe \"storage\" commands allow you set up the back end "
                           "storage. There are several storage-drivers that provide different benefits for different "
                           "operational situations.\n\nPlease read the help and documentation for drivers.");
  t->storage->require_subcommand(1);
  t->init = add_command(*t, t->storage, "init", "Initialize a new storage back-end");
  CLI::Option* device =
      t->init->add_option("device", v.init_device, "device to initialize (e.g. /dev/sda1)")->required();
  // Shown by --help only; -h keeps the short description without the warning.
  t->help->long_help[device] = "device to initialize (e.g. /dev/sda1)\n\nThis is a destructive operation.";
  t->bind = add_command(*t, t->storage, "bind", "Export a back-end store to front-end");
  t->bind->add_option("device", v.bind_device, "device to initialize in a larger context `device` will be a URN")
      ->required();
  t->bind->add_option("mnt", v.bind_mnt, "intermediate internal mountpoint")->required();
  return t;
}

// Goes by the number of occurrences rather than the content, so an option given with an empty
// value still yields a string and not nullopt.
std::optional<std::string> optional_value(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return value;
}

// Copies the values of the selected command into its record. Call it only after a successful
// parse: the final else branches rely on the parser having enforced the required subcommands, and
// would otherwise build a record for a command nobody chose.
CommandLineWrapper records(const Tree& t) {
  const Values& v = t.v;
  CommandLineWrapper w{v.verbosity, Subcommand{}};
  if (t.rectify->parsed()) {
    recover::cli::Operation op;
    // The path belongs to rectify itself, yet now, from and memory get a copy in their own
    // records. For `quorv rectify /data now -d 3` both op.path and the Now record hold "/data",
    // and depth becomes 3.
    op.path = v.rectify_path;
    // The listing flags are stored whether or not a subcommand follows. With no subcommand, op.sub
    // stays as it was constructed.
    op.show = {v.rectify_all, v.rectify_long, v.rectify_verbose};
    if (t.now->parsed()) {
      recover::cli::Now now{op.path, std::nullopt, v.now_verbose, v.now_dry_run};
      // Parses text that the validator has already accepted. Without -d the depth stays nullopt,
      // leaving the choice of a default to the code that runs the command.
      if (t.now_depth_opt->count() > 0) now.depth = utils::parse_u64(v.now_depth);
      op.sub = now;
    } else if (t.from->parsed()) {
      op.sub = recover::cli::From{op.path};
    } else if (t.stores->parsed()) {
      op.sub = recover::cli::Stores{v.stores_porcelain};
    } else if (t.show->parsed()) {
      op.sub = recover::cli::Show{};
    } else if (t.memory->parsed()) {
      op.sub = recover::cli::Memory{v.memory_vorn_id, op.path};
    } else if (t.mark_pristine->parsed()) {
      op.sub = recover::cli::MarkPristine{};
    }
    w.cmd = std::move(op);
  } else if (t.filesystem->parsed()) {
    if (t.mount->parsed()) {
      fs::cli::Mount m;
      // Mount options are passed on as plain strings, while those of mkfs are split by
      // parse_key_val.
      m.opts = v.mount_opts;
      m.source = v.mount_source;
      m.mount_point = v.mount_point;
      m.log = v.mount_log;
      m.source_driver = optional_value(t.mount_source_driver_opt, v.mount_source_driver);
      m.storage_driver = optional_value(t.mount_storage_driver_opt, v.mount_storage_driver);
      m.dac = v.mount_dac;
      m.use_unstable = v.mount_use_unstable;
      w.cmd = FilesystemOperation{std::move(m)};
    } else if (t.umount->parsed()) {
      w.cmd = FilesystemOperation{fs::cli::Umount{v.umount_target}};
    } else {
      // Neither mount nor umount, so it is mkfs, because filesystem requires a subcommand.
      fs::cli::MKFS mk;
      mk.target = v.mkfs_target;
      // Without -D the backend keeps the value MKFS is constructed with. With it, anything other
      // than "key-value" can only be "flat-file", since IsMember rejected the rest.
      if (t.mkfs_backend_opt->count() > 0) {
        mk.backend = v.mkfs_backend == "key-value" ? fs::cli::Backend::KeyValue : fs::cli::Backend::Flat;
      }
      if (t.mkfs_source_opt->count() > 0) mk.source = v.mkfs_source;
      // Options from the user replace the defaults as a whole: `-o quiet` gives just quiet, with
      // neither force nor defaults added.
      const std::vector<std::string> options =
          t.mkfs_options_opt->count() > 0 ? v.mkfs_options : std::vector<std::string>{"quiet", "force", "defaults"};
      for (const auto& o : options) mk.options.push_back(utils::parse_key_val(o));
      w.cmd = FilesystemOperation{std::move(mk)};
    }
  } else if (t.config->parsed()) {
    config::cli::Operation op;
    if (t.upgrade->parsed()) {
      op.op = config::cli::Upgrade{optional_value(t.upgrade_channel_opt, v.upgrade_channel)};
    } else if (t.upgradeable->parsed()) {
      op.op = config::cli::Upgradeable{optional_value(t.upgradeable_channel_opt, v.upgradeable_channel)};
    } else if (t.kernel->parsed()) {
      op.op = config::cli::Kernel{optional_value(t.kernel_version_opt, v.kernel_version)};
    } else {
      op.op = config::cli::BuildInfo{};
    }
    w.cmd = std::move(op);
  } else {
    // Only storage is left, as the root requires one of the four groups. By the same reasoning the
    // else below is bind.
    if (t.init->parsed()) {
      storage::Init init;
      init.device = v.init_device;
      w.cmd = StorageOperation{std::move(init)};
    } else {
      w.cmd = StorageOperation{storage::Bind::make(v.bind_device, v.bind_mnt)};
    }
  }
  return w;
}

// The deepest command that the parser selected.
const CLI::App* deepest_selected(const CLI::App* app) {
  // CLI11 records a subcommand as selected before parsing its arguments, so the walk also works
  // after a failed parse. Looking at the first one is enough because each level accepts at most
  // one.
  while (true) {
    const auto selected = app->get_subcommands();
    if (selected.empty()) return app;
    app = selected.front();
  }
}

std::string usage_text(const CLI::Error& e) {
  return "error: " + std::string(e.what()) + "\n\nFor more information try -h or --help";
}

}  // namespace

// The root commands in the order build_tree adds them. The list is written out by hand, so a group
// added or renamed there must be changed here too. It is built on the first call and shared
// afterwards.
const std::vector<std::string>& group_names() {
  static const std::vector<std::string> names{"rectify", "filesystem", "config", "storage"};
  return names;
}

// `args` starts with the program name, which CLI11 skips. Returns only for a complete, valid
// command; parser errors, help and version requests leave as CommandLineError, with a Kind that
// tells them apart.
CommandLineWrapper parse_command_line(const std::vector<std::string>& args, bool color_stdout, bool color_stderr) {
  auto tree = build_tree();
  std::vector<const char*> argv;
  // The pointers refer to the strings in `args`, which outlives the parse, so nothing is copied.
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    // The order of the handlers matters: help, version and RequiredError all derive from
    // CLI::Error, so the general handler has to come last or it would turn a help request into a
    // usage error.
    tree->app->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    // Set just before the page is made, because only now is it known which stream it goes to.
    // help() descends to the selected command by itself, so `quorv config -h` gives the page of
    // config although the root is asked.
    tree->help->color = color_stdout;
    throw CommandLineError(CommandLineError::Kind::Help, e.get_name(), tree->app->help("", CLI::AppFormatMode::Normal));
  } catch (const CLI::CallForAllHelp& e) {
    tree->help->color = color_stdout;
    throw CommandLineError(CommandLineError::Kind::Help, e.get_name(), tree->app->help("", CLI::AppFormatMode::All));
  } catch (const CLI::CallForVersion& e) {
    // The version line is printed by the caller before the (empty) text of this error.
    throw CommandLineError(CommandLineError::Kind::Version, e.get_name(), "");
  } catch (const CLI::RequiredError& e) {
    // RequiredError covers both a missing subcommand and a missing argument. `quorv filesystem`
    // stops at a command that needs a subcommand, so its help page is the answer. `quorv
    // filesystem mount` stops at one that needs none, so the message naming the missing argument
    // is used instead.
    const CLI::App* deepest = deepest_selected(tree->app.get());
    if (deepest->get_require_subcommand_min() > 0) {
      // This page reports an error, so it follows the colour setting of stderr, unlike a requested
      // page.
      tree->help->color = color_stderr;
      throw CommandLineError(CommandLineError::Kind::Usage, e.get_name(),
                             tree->app->help("", CLI::AppFormatMode::Normal));
    }
    throw CommandLineError(CommandLineError::Kind::Usage, e.get_name(), usage_text(e));
  } catch (const CLI::Error& e) {
    // The remaining parse failures, such as an unknown option, a rejected value or --dac without
    // --use-unstable.
    throw CommandLineError(CommandLineError::Kind::Usage, e.get_name(), usage_text(e));
  }
  // The records hold copies of the values, so the tree can be destroyed on return.
  return records(*tree);
}

}  // namespace quorv::vey::cli
