/*
 * Loads the pieces a served bundle supplies to the zephan-2 host: the canon latent, the paths of
 * the renderer model or models, and an optional colour correction. load_bundle reads and
 * size-checks the canon first. It then takes one of two renderer shapes. The first is a combined
 * member, which an environment-chosen q8gd file may replace. The second is an identity member
 * paired with a shared encoder that a base policy resolves and, when the bundle declares its base,
 * checks against that declaration. Every contract break goes through fatal, which logs the text
 * before throwing BundleFatal, so callers handle one exception type, and open_served_bundle routes
 * a damaged container the same way.
 */
#include "zephan2/host/bundle_loader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "zephan2/host/staging.h"
#include "zephan2/inference/constants.h"
#include "zephan2/host/log.h"
#include "zephan2/messages.h"

namespace halvane::zephan2 {

// Logging before the throw puts the FATAL line on the log even if the caller catches and exits
// quietly.
void fatal(const std::string& text) {
  elog(text);
  throw BundleFatal(text);
}

namespace {

constexpr std::string_view kIdentity = "identity.tflite";
constexpr std::string_view kSharedEnc = "shared-enc.tflite";

// The canon latent: its size is checked before a byte is read, and again on
// the bytes read (a file may change in between).
halvane::Tensor read_canon(const halvane::Bundle& b) {
  const auto name = b.first_of({"canon.bin", "canon.f32"});
  if (!name) fatal(msg::no_canon(b.path()));
  // The expected byte count is LC * PLANE float32 values at four bytes each.
  constexpr uint64_t want = uint64_t{LC * PLANE} * 4;
  const auto check = [](uint64_t bytes) {
    // A byte count that is not a whole number of floats is a ValueError, not a FATAL contract
    // break.
    if (bytes % 4 != 0) throw halvane::ValueError(msg::kOddBuffer);
    // The message reports floats, not bytes: a file 8 bytes short reads as two floats fewer than
    // expected.
    if (bytes != want)
      fatal(msg::canon_size(bytes / 4, LC * PLANE));
  };
  check(b.size(*name));
  // Capping the read one float past the expected size lets a file that grew after the first check
  // fail the second check.
  const std::string bytes = b.read(*name, want + 4);
  check(bytes.size());
  halvane::Tensor canon = halvane::make_f32({LC * PLANE});
  std::memcpy(canon.data, bytes.data(), bytes.size());
  return canon;
}

}  // namespace

// Control never falls off the catch, because fatal always throws.
halvane::Bundle open_served_bundle(const std::string& bundle) {
  try {
    return halvane::open_whole(bundle);
  } catch (const halvane::DamagedContainer& e) {
    fatal(msg::damaged(e.what()));
  }
}

// The canon is checked first, so a bundle with a bad canon fails before any model is staged or
// resolved.
BundleLoad load_bundle(const halvane::Bundle& b, const std::optional<std::string>& engine, const LoaderEnv& env) {
  const std::string& bundle = b.path();
  BundleLoad out;
  out.canon = read_canon(b);

  const std::string combined(COMBINED_MEMBER);
  // A combined member wins even when identity and shared-enc members are also present.
  if (b.has(combined)) {
    Q8gdChoice q8 = env.select_q8gd(bundle);
    if (!q8.report.empty()) elog(q8.report);
    // A q8gd choice replaces the staged combined member, and its file name becomes the model name.
    if (q8.path) {
      out.paths = {*q8.path};
      out.nm = halvane::last_component(*q8.path);
    } else {
      out.paths = {stage_member(b, combined)};
      out.nm = combined;
    }
    return out;
  }

  if (b.has(kIdentity)) {
    BasePolicy* policy = env.policy;
    if (!policy)
      fatal(msg::no_policy(bundle, env.policy_why));
    // An empty declared sha counts as no declaration in the checks and log lines below.
    const std::optional<std::string> want = declared_base_sha(b, policy);
    const bool colocated = b.has(kSharedEnc);
    // With neither a declared base nor a bundled encoder, nothing can tie the identity half to an
    // encoder.
    if (!want && !colocated)
      fatal(msg::undeclared_base(bundle, policy->shared_enc_id()));
    const SharedEnc enc = resolve_shared_enc(b, engine, want, *policy);
    // The failure text depends on whether a non-empty sha was declared, and enc.how explains each
    // refused candidate.
    if (!enc.path) {
      if (want && !want->empty())
        fatal(msg::base_missing(bundle, *want, enc.how));
      fatal(msg::no_shared_enc(bundle));
    }
    const std::string id_path = stage_member(b, std::string(kIdentity));
    if (want && !want->empty()) {
      // Only the first 12 characters of the sha go into the log line.
      const std::string want12(halvane::utf8_prefix(*want, 12));
      if (enc.by_address)
        elog(msg::base_by_address(want12, enc.how));
      else
        elog(msg::base_verified(want12, enc.how));
    } else {
      elog(msg::base_unverified(policy->shared_enc_id()));
    }
    elog(msg::split_paths(*enc.path, id_path));
    // The encoder path comes before the identity path in this list.
    out.paths = {*enc.path, id_path};
    out.nm = "shared-enc.tflite+identity.tflite";
    return out;
  }

  // Gathers every .tflite name outside the three contract names and sorts it, so the FATAL text is
  // the same on every run.
  std::vector<std::string> odd;
  for (const std::string& name : b.listing())
    if (name.ends_with(".tflite") && name != combined && name != kIdentity && name != kSharedEnc)
      odd.push_back(name);
  std::sort(odd.begin(), odd.end());
  if (!odd.empty())
    fatal(msg::unexpected_tflite(bundle, odd, combined));
  fatal(msg::no_tflite(bundle, combined));
}

std::pair<std::shared_ptr<const ColorCorrect>, std::string> load_color_correct(const halvane::Bundle& b,
                                                                              const LoaderEnv& env) {
  const std::string& bundle = b.path();
  // An unset variable reaches color_enabled as an empty string.
  const char* switch_value = std::getenv(std::string(COLOR_ENV).c_str());
  if (!color_enabled(switch_value ? switch_value : ""))
    return {nullptr, msg::color_disabled(COLOR_LOG_PREFIX, COLOR_ENV)};
  const std::string member(COLOR_MEMBER);
  std::optional<std::string> bytes;
  // An absent member leaves raw empty, and parse_color decides what that means, together with the
  // bundle!member label.
  if (b.has(member)) bytes = b.read(member, METADATA_MAX_BYTES);
  std::optional<std::string_view> raw;
  if (bytes) raw = *bytes;
  ColorParse p = env.parse_color(raw, bundle + "!" + std::string(COLOR_MEMBER));
  if (!p.cc)
    return {nullptr, msg::color_not_applied(COLOR_LOG_PREFIX, p.message)};
  // The parsed value is moved into a shared const object, so holders share one correction that
  // none can change.
  auto cc = std::make_shared<const ColorCorrect>(std::move(*p.cc));
  return {cc, msg::color_applied(COLOR_LOG_PREFIX, cc->describe())};
}

}  // namespace halvane::zephan2
