// Trains the shipped neural model on the generated corpus and writes 4096_1.json and labels.json.
//
//   quorv_model_trainer [--out DIR] [--seed N] [--files N] [--heldout N] [--hidden N] [--epochs N]
//
// Each file is read as the classifier reads it (first 32 KiB, repeated to 32 KiB, eight windows of
// 4096 bytes) and every window is labelled with its file's kind. Inputs are scaled to [-0.5, 0.5] for
// training; the scaling is folded into the first layer, so the written model takes raw byte values.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/trainer/corpus.hpp"
#include "quorv-ai/src/engines/pca/network.hpp"
#include "quorv-ai/src/engines/pca/pca.hpp"
#include "quorv-ai/src/error.hpp"

namespace {

using quorv::ai::nn::Matrix;
using quorv::models::Kind;
using quorv::models::Rng;
using Bytes = std::vector<std::uint8_t>;

// Bytes in one window, which is also the width of the model's input. The 4096 in the output file
// name and in the PCAClassifier call in main must stay equal to it.
constexpr std::size_t kInput = 4096;
constexpr std::size_t kWindows = 8;

struct Options {
  std::filesystem::path out = "models/pca";
  std::uint64_t seed = 20261217;
  std::size_t files = 160;
  std::size_t heldout = 40;
  std::size_t hidden = 32;
  int epochs = 24;
  std::size_t period = 256;   // first-layer weights repeat with this period (0: untied)...
  std::size_t header = 64;    // ...except for a free part over the first bytes of a window
  float l2 = 1e-4f;           // weight decay on the first layer
  float enc_weight = 2.0f;    // loss weight of the "enc" label, so ambiguous windows lean to it
};

// The bytes the classifier would see: the first 32 KiB, repeated until it reaches 32 KiB.
Bytes classifier_view(const Bytes& file) {
  // Needs at least one byte in file, because buf grows only by whole copies of this prefix.
  Bytes data(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), kInput * kWindows)));
  // The result can run past 32 KiB: a 20000-byte file is copied twice and gives 40000 bytes.
  // build_set reads only the first 32768 of them.
  Bytes buf;
  while (buf.size() < kInput * kWindows) buf.insert(buf.end(), data.begin(), data.end());
  return buf;
}

std::size_t file_size(Rng& r) {
  // Between 8 KiB and 96 KiB, smaller sizes more often.
  double u = r.unit();
  // The exponent spreads sizes evenly on a log scale: u = 0 gives 8192, u = 0.5 gives 28377, so
  // about half of the files are smaller than that. unit() stays below 1, so 98304 is never
  // reached.
  return static_cast<std::size_t>(8192.0 * std::pow(12.0, u));
}

// files and file_labels run in parallel. File f owns rows f * 8 to f * 8 + 7 of x and the same
// positions in labels.
struct Set {
  std::vector<Bytes> files;       // classifier views
  std::vector<int> file_labels;
  Matrix x;                       // windows x input, scaled
  std::vector<int> labels;        // per window
};

// One generator drives all sizes and contents, so the same seed and count give the same set. Kinds
// take turns within each round, which puts kind k at index k in the first round; main relies on
// this when it picks test cases.
Set build_set(std::uint64_t seed, std::size_t per_class) {
  Set s;
  Rng r(seed);
  const auto& kinds = quorv::models::all_kinds();
  for (std::size_t i = 0; i < per_class; ++i) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      Bytes f = quorv::models::generate(kinds[k], r, file_size(r));
      s.files.push_back(classifier_view(f));
      s.file_labels.push_back(static_cast<int>(k));
    }
  }
  s.x.resize(static_cast<Eigen::Index>(s.files.size() * kWindows), static_cast<Eigen::Index>(kInput));
  for (std::size_t f = 0; f < s.files.size(); ++f) {
    for (std::size_t w = 0; w < kWindows; ++w) {
      auto row = static_cast<Eigen::Index>(f * kWindows + w);
      for (std::size_t j = 0; j < kInput; ++j) {
        // Byte 0 becomes -0.5 and byte 255 becomes 0.5. export_network folds exactly this formula
        // into the first layer, so the two must change together.
        s.x(row, static_cast<Eigen::Index>(j)) = s.files[f][w * kInput + j] / 255.0f - 0.5f;
      }
      s.labels.push_back(s.file_labels[f]);
    }
  }
  return s;
}

float gaussian(Rng& r) {
  // Box-Muller transform: two uniform draws give one normal value. unit() can return 0, whose
  // logarithm is minus infinity, hence the floor.
  double u1 = std::max(r.unit(), 1e-12), u2 = r.unit();
  return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
}

void softmax_rows(Matrix& m) {
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    auto row = m.row(i);
    // Subtracting the largest value leaves the probabilities unchanged but makes the biggest
    // exponent 0, so exp cannot overflow and the sum is at least 1. For example, 1000 and 1001
    // become about 0.27 and 0.73.
    row = (row.array() - row.maxCoeff()).exp();
    row /= row.sum();
  }
}

// Adam optimizer state for one parameter matrix: running means of the gradient and of its square.
// init must be called with that matrix's shape before the first step.
struct Adam {
  Matrix m, v;
  void init(Eigen::Index r, Eigen::Index c) {
    m = Matrix::Zero(r, c);
    v = Matrix::Zero(r, c);
  }
  void step(Matrix& p, const Matrix& g, float lr, int t) {
    const float b1 = 0.9f, b2 = 0.999f, eps = 1e-8f;
    m = b1 * m + (1 - b1) * g;
    v = b2 * v + (1 - b2) * g.cwiseProduct(g);
    // Both means start at zero, and these factors correct for that. At t = 1, m is 0.1 * g and c1
    // is 0.1, which gives back g. t must start at 1, since 0 would make both factors zero.
    float c1 = 1 - std::pow(b1, static_cast<float>(t)), c2 = 1 - std::pow(b2, static_cast<float>(t));
    p.array() -= lr * (m.array() / c1) / ((v.array() / c2).sqrt() + eps);
  }
};

struct Net {
  Matrix w1, b1, w2, b2;  // b as 1 x n
  // Takes one window per row and returns one row of label probabilities. Training passes z1 and a1
  // to get the hidden layer's values before and after the ReLU, which the backward pass needs.
  Matrix forward(const Matrix& x, Matrix* z1 = nullptr, Matrix* a1 = nullptr) const {
    Matrix z = x * w1;
    z.rowwise() += b1.row(0);
    Matrix a = z.cwiseMax(0.0f);
    Matrix o = a * w2;
    o.rowwise() += b2.row(0);
    softmax_rows(o);
    if (z1) *z1 = std::move(z);
    if (a1) *a1 = std::move(a);
    return o;
  }
};

int argmax(const Matrix& row) {
  Eigen::Index best = 0;
  row.row(0).maxCoeff(&best);
  return static_cast<int>(best);
}

Net train(const Set& s, std::size_t classes, const Options& o) {
  // The changed seed keeps initial weights and shuffling on a different random sequence from the
  // one build_set used for the training files.
  Rng r(o.seed ^ 0xA5A5A5A5ull);
  const auto in = static_cast<Eigen::Index>(kInput), h = static_cast<Eigen::Index>(o.hidden),
             n = static_cast<Eigen::Index>(classes);
  // With a period of kInput, i % pr is i itself, so each input position gets its own weights.
  const std::size_t period = o.period ? o.period : kInput;
  const auto pr = static_cast<Eigen::Index>(period), hd = static_cast<Eigen::Index>(std::min(o.header, kInput));
  Net net;
  // With the defaults the first layer learns (256 + 64) * 32 = 10240 weights instead of 4096 * 32
  // = 131072. The header part starts at zero, so the layer is purely periodic at first.
  Matrix v(pr, h), fh = Matrix::Zero(hd, h);  // periodic part, header part
  // The spread uses the full input width, not the period, because each hidden unit still sums over
  // all 4096 inputs.
  for (Eigen::Index i = 0; i < v.size(); ++i) v.data()[i] = gaussian(r) * std::sqrt(2.0f / in);
  net.w2.resize(h, n);
  for (Eigen::Index i = 0; i < net.w2.size(); ++i) net.w2.data()[i] = gaussian(r) * std::sqrt(2.0f / h);
  net.b1 = Matrix::Zero(1, h);
  net.b2 = Matrix::Zero(1, n);
  // forward reads only w1, so this must run after every change to v or fh. With the defaults, row
  // 10 is v row 10 plus fh row 10, while row 266 is v row 10 alone.
  auto expand = [&] {
    net.w1.resize(in, h);
    for (Eigen::Index i = 0; i < in; ++i) net.w1.row(i) = v.row(i % pr);
    net.w1.topRows(hd) += fh;
  };
  expand();
  Adam a_v, a_f, a_b1, a_w2, a_b2;
  a_v.init(pr, h);
  a_f.init(hd, h);
  a_b1.init(1, h);
  a_w2.init(h, n);
  a_b2.init(1, n);
  std::vector<float> class_weight(n, 1.0f);
  class_weight.back() = o.enc_weight;  // "enc" is the last label

  const std::size_t count = s.labels.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  const std::size_t batch = 64;
  int t = 0;
  for (int epoch = 0; epoch < o.epochs; ++epoch) {
    // Fisher-Yates shuffle, continuing from the previous epoch's order. It mixes windows, so the
    // eight from one file usually land in different batches.
    for (std::size_t i = count - 1; i > 0; --i) std::swap(order[i], order[r.below(i + 1)]);
    // The rate drops for the last third: with 24 epochs, epochs 0 to 15 use 0.001 and 16 to 23 use
    // 0.0003.
    float lr = 1e-3f * (epoch < o.epochs * 2 / 3 ? 1.0f : 0.3f);
    double loss = 0;
    std::size_t right = 0;
    for (std::size_t start = 0; start < count; start += batch) {
      std::size_t b = std::min(batch, count - start);
      Matrix x(static_cast<Eigen::Index>(b), in);
      Matrix y = Matrix::Zero(static_cast<Eigen::Index>(b), n);
      for (std::size_t k = 0; k < b; ++k) {
        x.row(static_cast<Eigen::Index>(k)) = s.x.row(static_cast<Eigen::Index>(order[start + k]));
        y(static_cast<Eigen::Index>(k), s.labels[order[start + k]]) = 1.0f;
      }
      Matrix z1, a1;
      Matrix p = net.forward(x, &z1, &a1);
      for (std::size_t k = 0; k < b; ++k) {
        auto row = static_cast<Eigen::Index>(k);
        // Loss and accuracy are gathered before each batch's update, so the printed figures
        // average over weights that change during the epoch. The loss leaves out class weights and
        // weight decay.
        loss -= std::log(std::max(p(row, s.labels[order[start + k]]), 1e-12f));
        if (argmax(p.row(row)) == s.labels[order[start + k]]) ++right;
      }
      // For cross-entropy after softmax, the gradient at the softmax input is simply p - y.
      // Dividing by b keeps a shorter last batch on the same scale.
      Matrix dz2 = (p - y) / static_cast<float>(b);
      for (std::size_t k = 0; k < b; ++k) {
        dz2.row(static_cast<Eigen::Index>(k)) *= class_weight[static_cast<std::size_t>(s.labels[order[start + k]])];
      }
      Matrix dw2 = a1.transpose() * dz2;
      Matrix db2 = dz2.colwise().sum();
      // Uses w2 as it was in the forward pass, so all gradients are computed before any step
      // changes a parameter.
      Matrix da1 = dz2 * net.w2.transpose();
      Matrix dz1 = da1.cwiseProduct((z1.array() > 0.0f).cast<float>().matrix());
      Matrix dw1 = x.transpose() * dz1;
      Matrix db1 = dz1.colwise().sum();
      Matrix dv = Matrix::Zero(pr, h);
      // A tied weight's gradient is the sum over every position that uses it, 16 rows of dw1 per
      // row of v with a period of 256.
      for (Eigen::Index i = 0; i < in; ++i) dv.row(i % pr) += dw1.row(i);
      dv += o.l2 * v;
      // The first rows of dw1 count towards both dv and df, because w1 there is the sum of v and
      // fh. Decay applies to these two parts separately; w2 and the biases have none.
      Matrix df = dw1.topRows(hd) + o.l2 * fh;
      ++t;
      a_v.step(v, dv, lr, t);
      a_f.step(fh, df, lr, t);
      expand();
      a_b1.step(net.b1, db1, lr, t);
      a_w2.step(net.w2, dw2, lr, t);
      a_b2.step(net.b2, db2, lr, t);
    }
    std::fprintf(stderr, "epoch %2d  loss %.4f  window accuracy %.3f\n", epoch + 1, loss / count,
                 static_cast<double>(right) / count);
  }
  return net;
}

// The written model: raw byte inputs, scaling folded into the first layer.
quorv::ai::nn::Network export_network(const Net& net, std::size_t classes) {
  quorv::ai::nn::Network out;
  out.set_dims(kInput, classes);
  quorv::ai::nn::DenseLayer l1;
  l1.weights = net.w1 / 255.0f;
  // (x / 255 - 0.5) * w + b equals x * (w / 255) + (b - 0.5 * w), summed over the inputs. With w =
  // 0.51, b = 0 and byte 255, both forms give 0.255.
  l1.bias = (net.b1.row(0) - 0.5f * net.w1.colwise().sum()).transpose().transpose();
  l1.activation = quorv::ai::nn::Activation::Relu;
  quorv::ai::nn::DenseLayer l2;
  // The hidden values match those seen in training, so this layer is copied unchanged.
  l2.weights = net.w2;
  l2.bias = net.b2.row(0);
  l2.activation = quorv::ai::nn::Activation::Softmax;
  out.add_layer(std::move(l1));
  out.add_layer(std::move(l2));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read as name and value pairs; a last name without a value is not read.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--out") o.out = v;
    else if (k == "--seed") o.seed = std::stoull(v);
    else if (k == "--files") o.files = std::stoul(v);
    else if (k == "--heldout") o.heldout = std::stoul(v);
    else if (k == "--hidden") o.hidden = std::stoul(v);
    else if (k == "--epochs") o.epochs = std::stoi(v);
    else if (k == "--period") o.period = std::stoul(v);
    else if (k == "--header") o.header = std::stoul(v);
    else if (k == "--l2") o.l2 = std::stof(v);
    else if (k == "--enc-weight") o.enc_weight = std::stof(v);
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  const auto& kinds = quorv::models::all_kinds();
  std::vector<std::string> labels;
  // A label's position here is the class index used in training and in the model's output, so
  // labels.json must keep this order.
  for (auto k : kinds) labels.push_back(quorv::models::label_of(k));

  std::fprintf(stderr, "building corpus (seed %llu, %zu files per label)\n", static_cast<unsigned long long>(o.seed),
               o.files);
  Set train_set = build_set(o.seed, o.files);
  Set held = build_set(o.seed + 1, o.heldout);
  Net net = train(train_set, kinds.size(), o);
  auto model = export_network(net, kinds.size());

  // Embedded test cases: one held-out window of the first three files (txt, json, csv) and the random one.
  for (std::size_t f : {std::size_t{0}, std::size_t{6}, kinds.size() - 1}) {
    quorv::ai::nn::TestCase tc;
    // Test inputs are raw byte values, as the exported model expects. This needs at least one
    // held-out file per label.
    tc.input.assign(held.files[f].begin(), held.files[f].begin() + kInput);
    Matrix in = Eigen::Map<const Matrix>(tc.input.data(), 1, static_cast<Eigen::Index>(kInput));
    // The expected output comes from the exported network, not from net, so it reflects the folded
    // scaling.
    Matrix outm = model.predict(in);
    tc.output.assign(outm.data(), outm.data() + outm.size());
    model.tests().push_back(std::move(tc));
  }

  std::filesystem::create_directories(o.out);
  {
    // The enclosing block closes the file, so its content is complete on disk before the
    // classifier loads it below.
    std::ofstream f(o.out / "4096_1.json");
    f << model.to_json().dump() << "\n";
  }
  {
    nlohmann::json lj;
    lj["tags"] = labels;
    lj["scenarios"] = {{"1", labels}};
    std::ofstream f(o.out / "labels.json");
    f << lj.dump(2) << "\n";
  }

  // Held-out accuracy through the real classifier: share of windows that chose the file's own label,
  // and files whose top label is their own.
  const auto model_path = o.out / "4096_1.json";
  quorv::ai::FdeepModel fm(model_path);
  quorv::ai::Model m{model_path, fm, fm.get_input_dim(), fm.get_output_dim()};
  quorv::ai::PCAClassifier clf(m, quorv::ai::Labels::load(o.out / "labels.json"), 4096, 1);
  std::vector<double> window_share(kinds.size(), 0.0), top_right(kinds.size(), 0.0), files(kinds.size(), 0.0);
  std::vector<std::map<std::string, int>> confusion(kinds.size());
  for (std::size_t f = 0; f < held.files.size(); ++f) {
    auto c = clf.classify_blob(held.files[f], "bin");
    auto k = static_cast<std::size_t>(held.file_labels[f]);
    files[k] += 1;
    for (const auto& [cls, pct] : c.result) {
      // pct is a percentage, so a file with 75 percent of its windows right adds 0.75; dividing by
      // the file count later gives the label's mean.
      if (cls == k) window_share[k] += pct / 100.0;
    }
    if (c.result.front().first == k) top_right[k] += 1;
    confusion[k][labels[c.result.front().first]] += 1;
  }
  std::printf("| label | windows right | files whose top label is right | most frequent top labels |\n");
  std::printf("|---|---|---|---|\n");
  double all_w = 0, all_f = 0, n = 0;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::string conf;
    for (const auto& [l, c] : confusion[k]) conf += fmt::format("{}{} {}", conf.empty() ? "" : ", ", l, c);
    std::printf("| %s | %.1f %% | %.1f %% | %s |\n", labels[k].c_str(), 100.0 * window_share[k] / files[k],
                100.0 * top_right[k] / files[k], conf.c_str());
    all_w += window_share[k];
    all_f += top_right[k];
    n += files[k];
  }
  // Every label has the same number of held-out files, so these totals equal the plain mean of the
  // rows above.
  std::printf("| all | %.1f %% | %.1f %% | |\n", 100.0 * all_w / n, 100.0 * all_f / n);
  std::printf("\nheld-out files per label: %zu, training files per label: %zu, seed %llu, hidden units %zu, "
              "epochs %d, period %zu, header %zu, l2 %g, enc weight %g\n",
              o.heldout, o.files, static_cast<unsigned long long>(o.seed), o.hidden, o.epochs, o.period, o.header,
              static_cast<double>(o.l2), static_cast<double>(o.enc_weight));
  return 0;
}
