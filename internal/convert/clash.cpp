#include "internal/convert/clash.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cstdint>
#include <cstdlib>
#include <istream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <unordered_set>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/convert/clash_outbounds.h"
#include "internal/corefmt/record.h"
#include "internal/provider/registry.h"

namespace convert {
namespace clash {
namespace {

// Builds a Tree from the parser's events.
class Builder : public YAML::EventHandler {
 public:
  explicit Builder(Tree& tree) : tree_(tree) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Add(Tree::Kind::kNull, anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    uint32_t id = anchor < anchors_.size() ? anchors_[anchor] : kNone;
    if (id == kNone) {
      Add(Tree::Kind::kNull, YAML::NullAnchor);
    } else {
      Attach(id);
    }
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    tree_.nodes[Add(Tree::Kind::kScalar, anchor)].scalar = value;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back(Add(Tree::Kind::kSequence, anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(Add(Tree::Kind::kMap, anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  uint32_t Add(Tree::Kind kind, YAML::anchor_t anchor) {
    if (tree_.nodes.size() >= kNone) throw std::length_error("yaml: document too large");
    const uint32_t id = static_cast<uint32_t>(tree_.nodes.size());
    tree_.nodes.push_back(Tree::Node{.kind = kind, .scalar = {}, .items = {}});
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, kNone);
      anchors_[anchor] = id;
    }
    Attach(id);
    return id;
  }
  void Attach(uint32_t id) {
    if (!open_.empty()) {
      tree_.nodes[open_.back()].items.push_back(id);
    } else if (tree_.root == kNone) {
      tree_.root = id;
    }
  }

  Tree& tree_;
  std::vector<uint32_t> open_;     // the collections being filled, innermost last
  std::vector<uint32_t> anchors_;  // node of each anchor number
};

// A read-only stream over text that is not copied.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// A refusal without a reason of its own: the type and the variant it names
// say enough.
template <bool (*expressible)(const Y&)>
std::optional<std::string> Unless(const Y& p) {
  if (expressible(p)) return std::nullopt;
  return std::string();
}

// Clash's "fingerprint" pins the server's certificate. The core pins a public
// key, never a certificate, so the pin is lost on reading; beside
// skip-cert-verify it was all that checked the server, and the node would
// take any certificate. Read from the merged members, as TLS reads them.
std::optional<std::string> PinRefusal(const Fields& p, TLSMode mode) {
  if (!TLSOn(p, mode) || ScalarOf(p.Get("fingerprint")).empty() ||
      !PeekFlag(p.Get("skip-cert-verify"))) {
    return std::nullopt;
  }
  return "certificate pin \"fingerprint\" cannot be kept with skip-cert-verify set";
}

// A certificate authority that cannot be carried over: without it the
// server's certificate cannot be verified, and a text that is no certificate
// makes the core refuse the whole configuration. A "ca" of a document that is
// not a local file names whatever file its writer chose (and subscriptions
// name files of the machine they were written on), so the proxy is left out,
// not the whole document.
std::optional<std::string> CARefusal(const Fields& p, TLSMode mode) {
  if (!TLSOn(p, mode)) return std::nullopt;
  base::Result<std::optional<std::string>> ca = TrustedCertificate(p);
  if (ca.ok()) return std::nullopt;
  return ca.error().ToString();
}

struct Mapping {
  std::string_view clash_type;
  std::string_view core_type;
  Kind kind;
  Value (*convert)(Fields&);
  // Why the core cannot take a proxy of this type: nullopt when it can,
  // else the reason its finding names ("" for none). nullptr: it always can.
  std::optional<std::string> (*refusal)(const Y&);
  std::optional<TLSMode> tls;  // how convert reads TLS; nullopt: never
};

constexpr Mapping kMappings[] = {
    {"ss", "shadowsocks", Kind::kOutbound, Shadowsocks, Unless<ShadowsocksExpressible>,
     std::nullopt},
    {"vmess", "vmess", Kind::kOutbound, VMess, Unless<V2RayExpressible>, TLSMode::kOptional},
    {"vless", "vless", Kind::kOutbound, VLESS, Unless<VLESSExpressible>, TLSMode::kOptional},
    {"trojan", "trojan", Kind::kOutbound, Trojan, Unless<TrojanExpressible>, TLSMode::kAlways},
    {"socks5", "socks", Kind::kOutbound, Socks, Unless<SocksExpressible>, std::nullopt},
    {"http", "http", Kind::kOutbound, HTTP, nullptr, TLSMode::kOptional},
    {"hysteria", "hysteria", Kind::kOutbound, Hysteria, Unless<HysteriaExpressible>,
     TLSMode::kQUIC},
    {"hysteria2", "hysteria2", Kind::kOutbound, Hysteria2, nullptr, TLSMode::kQUIC},
    {"tuic", "tuic", Kind::kOutbound, TUIC, Unless<TUICExpressible>, TLSMode::kQUIC},
    {"anytls", "anytls", Kind::kOutbound, AnyTLS, nullptr, TLSMode::kAlways},
    {"ssh", "ssh", Kind::kOutbound, SSH, nullptr, std::nullopt},
    {"snell", "snell", Kind::kOutbound, Snell, SnellRefusal, std::nullopt},
    {"wireguard", "wireguard", Kind::kEndpoint, WireGuard, Unless<WireGuardExpressible>,
     std::nullopt},
};

const Mapping* FindMapping(std::string_view clash_type) {
  for (const Mapping& m : kMappings) {
    if (m.clash_type == clash_type) return &m;
  }
  return nullptr;
}

std::string Where(size_t position, const std::string& name) {
  return "proxy " + std::to_string(position) + " " + base::Quote(name);
}

Error ParseError(const YAML::Exception& e) {
  // yaml-cpp's messages are fixed texts that never quote the document.
  if (e.mark.is_null()) return Error::New("yaml: " + e.msg);
  return Error::New("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                    std::to_string(e.mark.column + 1) + ": " + e.msg);
}

ClashResult Read(const Y& root, size_t text_size, std::optional<std::string> file_dir) {
  ClashResult out;
  State st;
  st.file_dir = std::move(file_dir);
  st.budget = 8 * text_size + (1u << 20);
  if (!root.IsMap()) {
    out.read_error = Error::New("yaml: document is not a mapping");
    return out;
  }
  Y proxies = DirectMember(root, "proxies");
  if (proxies.IsDefined() && !proxies.IsNull() && !proxies.IsSequence()) {
    out.read_error = Error::New("yaml: \"proxies\" is not a list");
    return out;
  }
  std::vector<Fields> fields;
  std::vector<const Mapping*> mappings;
  if (proxies.IsDefined() && proxies.IsSequence()) {
    fields.reserve(proxies.size());
    out.proxies.reserve(proxies.size());
    for (size_t k = 0; k < proxies.size(); ++k) {
      const Y p = proxies.Item(k);
      const size_t position = k + 1;
      if (!p.IsMap()) {
        out.read_error =
            Error::New("yaml: proxy " + std::to_string(position) + " is not a mapping");
        out.proxies.clear();
        return out;
      }
      Fields& f = fields.emplace_back(p, st, "");
      ClashProxy proxy{
          .name = f.Text("name"), .type = f.Text("type"), .core_type = {}, .refusal = {}};
      const Mapping* m = FindMapping(proxy.type);
      if (m != nullptr) {
        std::optional<std::string> refusal = m->refusal == nullptr ? std::nullopt : m->refusal(p);
        if (!refusal.has_value() && m->tls.has_value()) refusal = PinRefusal(f, *m->tls);
        if (!refusal.has_value() && m->tls.has_value()) refusal = CARefusal(f, *m->tls);
        if (refusal.has_value()) {
          proxy.refusal = std::move(*refusal);
        } else {
          proxy.core_type = m->core_type;
        }
      }
      mappings.push_back(proxy.core_type.empty() ? nullptr : m);
      out.proxies.push_back(std::move(proxy));
      // A name or type of the wrong kind is a fault of the record itself.
      if (!st.fault.empty() || st.exhausted) {
        out.read_error = Error::New("yaml: " + Where(position, out.proxies.back().name) + ": " +
                                    (st.exhausted ? "document expands beyond its size" : st.fault));
        out.proxies.clear();
        return out;
      }
    }
  }

  const corefmt::DecodeContext registries = provider::Context();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Mapping* m = mappings[i];
    if (m == nullptr) continue;
    const ClashProxy& proxy = out.proxies[i];
    st.fault.clear();
    Value options = m->convert(fields[i]);
    // Once the budget is spent every getter reads empty; say why.
    if (st.exhausted) st.fault = "document expands beyond its size";
    if (!st.fault.empty()) {
      out.convert_error = Error::New(Where(i + 1, proxy.name) + ": " + st.fault);
      out.nodes = {};
      return out;
    }
    Value::Object record;
    record.reserve(options.object().size() + 2);
    record.push_back({"type", Value(m->core_type)});
    record.push_back({"tag", Value(proxy.name)});
    for (base::json::Member& member : options.object()) record.push_back(std::move(member));
    base::Result<corefmt::Node> node =
        corefmt::Decode(registries, m->kind, Value(std::move(record)));
    if (!node.ok()) {
      out.convert_error = node.error().Wrap(Where(i + 1, proxy.name));
      out.nodes = {};
      return out;
    }
    (m->kind == Kind::kEndpoint ? out.nodes.endpoints : out.nodes.outbounds)
        .push_back(std::move(*node));
    (m->kind == Kind::kEndpoint ? out.endpoint_positions : out.outbound_positions).push_back(i);
  }
  return out;
}

}  // namespace
}  // namespace clash

ClashResult ReadClash(std::string_view text, std::optional<std::string> file_dir) {
  ClashResult out;
  try {
    clash::Tree tree;
    clash::ViewBuf buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    clash::Builder builder(tree);
    parser.HandleNextDocument(builder);
    return clash::Read(clash::Y(&tree, tree.root), text.size(), std::move(file_dir));
  } catch (const YAML::Exception& e) {
    out.read_error = clash::ParseError(e);
  } catch (const std::exception&) {
    out.read_error = base::Error::New("yaml: document cannot be read");
  }
  return out;
}

}  // namespace convert
