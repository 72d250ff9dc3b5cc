/*
 * Declares the tag flags on a command and later turns their parsed values into one Tag message.
 * WithTagFlags must have run on a command before TagFromFlags reads it, and the flag names and
 * types must match between the two. An unset flag is seen as its default, empty text or 0, so
 * giving that value explicitly counts as not giving it.
 */
#include "cli/internal/tag/tag_flags.h"

#include <cstdint>
#include <string>

namespace kelto::cli::tag {

using framework::Command;

Command& WithTagFlags(Command& cmd) {
  framework::FlagSet& f = cmd.Flags();
  f.String("key", "", "", "key of the tag");
  f.String("value", "", "", "value of the tag");
  f.String("name", "", "", "name of the tag");
  f.String("asset.id", "", "", "ID of the asset");
  f.String("rule.name", "", "", "the name of the rule");
  f.Int64("rule.version", "", 0, "what version of a rule");
  f.Int64("object.id", "", 0, "ID of the object");
  f.String("object.sha256", "", "", "SHA-256 of the object");
  f.String("object.sha1", "", "", "SHA-1 of the object");
  f.String("object.md5", "", "", "MD5 of the object");
  return cmd;
}

errors::Result<orrindale::api::Tag> TagFromFlags(const Settings& settings,
                                                 const Command& cmd) {
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  ASSIGN_OR_RETURN(std::string key, cmd.GetString("key"));
  ASSIGN_OR_RETURN(std::string value, cmd.GetString("value"));
  // Of key and value only the value is required: an empty key is passed on in the tag.
  if (value.empty()) return errors::New("value cannot be empty");

  ASSIGN_OR_RETURN(std::string asset_id, cmd.GetString("asset.id"));
  ASSIGN_OR_RETURN(std::string rule_name, cmd.GetString("rule.name"));
  ASSIGN_OR_RETURN(int64_t rule_version, cmd.GetInt64("rule.version"));
  ASSIGN_OR_RETURN(int64_t object_id, cmd.GetInt64("object.id"));
  ASSIGN_OR_RETURN(std::string sha256, cmd.GetString("object.sha256"));
  ASSIGN_OR_RETURN(std::string sha1, cmd.GetString("object.sha1"));
  ASSIGN_OR_RETURN(std::string md5, cmd.GetString("object.md5"));

  // Each identifier given replaces the one before in the entity; only the
  // count decides whether the tag is sent.
  orrindale::api::EntityId entity;
  // Counts identifiers, not entities: --object.sha256 with --object.md5 both describe an object,
  // yet they give 2 and are refused.
  int given = 0;
  if (!asset_id.empty()) {
    entity.mutable_asset_id()->set_id(asset_id);
    ++given;
  }
  // The version alone is no identifier: --rule.version 3 without a name leaves the count at 0.
  // With a name but no version, version 0 is sent.
  if (!rule_name.empty()) {
    orrindale::api::RuleId* rule = entity.mutable_rule_id();
    rule->mutable_environment_id()->set_id(environment_id);
    rule->set_name(rule_name);
    rule->set_version(rule_version);
    ++given;
  }
  if (object_id != 0) {
    entity.mutable_object_id()->set_id(object_id);
    ++given;
  }
  // Digests go out as typed: the service checks them.
  if (!sha256.empty()) {
    entity.mutable_object_id()->set_sha256(sha256);
    ++given;
  }
  if (!sha1.empty()) {
    entity.mutable_object_id()->set_sha1(sha1);
    ++given;
  }
  if (!md5.empty()) {
    entity.mutable_object_id()->set_md5(md5);
    ++given;
  }
  if (given == 0) {
    return errors::New("Must specify one asset, rule or object to tag");
  }
  if (given > 1) {
    return errors::New(
        "Please specify only one identifier of an asset, rule or object to "
        "tag");
  }

  // --name is not read here, so the tag goes out without a name even when the flag is given.
  orrindale::api::Tag tag;
  // `key` is deprecated in the schema; the service still reads it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  tag.set_key(key);
#pragma GCC diagnostic pop
  tag.set_value(value);
  // The tag carries the environment for each kind of entity; a rule's ID repeats it.
  tag.mutable_environment_id()->set_id(environment_id);
  *tag.mutable_entity_id() = std::move(entity);
  return tag;
}

}  // namespace kelto::cli::tag
