// The exponential in lanes, for the translation units that compile it for one instruction set
// each. Everything here has internal linkage, so no unit's instructions can stand in for
// another's at link time; the header includes nothing that defines inline code.
//
// exp(x) = 2^e * 2^(j/128) * exp(r): k = round(x * 128 / ln2) = 128 e + j, r = x - k ln2/128
// in two parts (k * kLn2Hi is exact, and so is x minus it), |r| <= ln2/256. exp(r) - 1 is
// the degree-5 Taylor polynomial p (truncation below 6e-19); with 2^(j/128) = hi + lo from the
// table, s = hi + (hi * p + lo) carries one rounding on top of about 0.013 units of error.
// The scale 2^e is applied as two exact powers of two, so a normal result is s times a power
// of two; a subnormal one is s rounded again to the subnormal grid.
#pragma once

#include <cstdint>

#include "transfer/exponential.h"

namespace netjac::transfer {

// The paths of exponential.cpp, exponential_avx2.cpp and exponential_avx512.cpp.
void exponentialForms2(double* out, const double* in, int64_t count, ExpForm form);
void exponentialForms4(double* out, const double* in, int64_t count, ExpForm form);
void exponentialForms8(double* out, const double* in, int64_t count, ExpForm form);

namespace {

// 2^(j/128) for j = 0 .. 127 as pairs (nearest double, nearest double of the remainder).
constexpr double kExp2Table[256] = {
    0x1.0000000000000p+0, 0x0.0p+0,                // 0
    0x1.0163da9fb3335p+0, 0x1.b61299ab8cdb7p-54,   // 1
    0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56,  // 2
    0x1.04315e86e7f85p+0, -0x1.0a31c1977c96ep-54,  // 3
    0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55,   // 4
    0x1.0706b29ddf6dep+0, -0x1.c91dfe2b13c27p-55,  // 5
    0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57,   // 6
    0x1.09e3ecac6f383p+0, 0x1.1487818316136p-54,   // 7
    0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54,   // 8
    0x1.0cc922b7247f7p+0, 0x1.01edc16e24f71p-54,   // 9
    0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59,   // 10
    0x1.0fb66affed31bp+0, -0x1.b9bedc44ebd7bp-57,  // 11
    0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54,  // 12
    0x1.12abdc06c31ccp+0, -0x1.1b514b36ca5c7p-58,  // 13
    0x1.1429aaea92de0p+0, -0x1.32fbf9af1369ep-54,  // 14
    0x1.15a98c8a58e51p+0, 0x1.2406ab9eeab0ap-55,   // 15
    0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55,  // 16
    0x1.18af9388c8deap+0, -0x1.11023d1970f6cp-54,  // 17
    0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55,   // 18
    0x1.1bbe084045cd4p+0, -0x1.95386352ef607p-54,  // 19
    0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54,   // 20
    0x1.1ed5022fcd91dp+0, -0x1.1df98027bb78cp-54,  // 21
    0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55,   // 22
    0x1.21f49917ddc96p+0, 0x1.2a97e9494a5eep-55,   // 23
    0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54,   // 24
    0x1.251ce4fb2a63fp+0, 0x1.ac155bef4f4a4p-55,   // 25
    0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55,   // 26
    0x1.284dfe1f56381p+0, -0x1.a4c3a8c3f0d7ep-54,  // 27
    0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55,   // 28
    0x1.2b87fd0dad990p+0, -0x1.10adcd6381aa4p-59,  // 29
    0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54,   // 30
    0x1.2ecafa93e2f56p+0, 0x1.1ca0f45d52383p-56,   // 31
    0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55,   // 32
    0x1.32170fc4cd831p+0, 0x1.a9ce78e18047cp-55,   // 33
    0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54,   // 34
    0x1.356c55f929ff1p+0, -0x1.b5cee5c4e4628p-55,  // 35
    0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54,  // 36
    0x1.38cae6d05d866p+0, -0x1.e958d3c9904bdp-54,  // 37
    0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56,  // 38
    0x1.3c32dc313a8e5p+0, -0x1.efff8375d29c3p-54,  // 39
    0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55,   // 40
    0x1.3fa4504ac801cp+0, -0x1.7d023f956f9f3p-54,  // 41
    0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58,  // 42
    0x1.431f5d950a897p+0, -0x1.1c7dde35f7999p-55,  // 43
    0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59,   // 44
    0x1.46a41ed1d0057p+0, 0x1.c944bd1648a76p-54,   // 45
    0x1.486a2b5c13cd0p+0, 0x1.3c1a3b69062f0p-56,   // 46
    0x1.4a32af0d7d3dep+0, 0x1.9cb62f3d1be56p-54,   // 47
    0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56,   // 48
    0x1.4dcb299fddd0dp+0, 0x1.8ecdbbc6a7833p-54,   // 49
    0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54,  // 50
    0x1.516daa2cf6642p+0, -0x1.f768569bd93efp-55,  // 51
    0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55,  // 52
    0x1.551a4ca5d920fp+0, -0x1.d689cefede59bp-55,  // 53
    0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54,   // 54
    0x1.58d12d497c7fdp+0, 0x1.295e15b9a1de8p-55,   // 55
    0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54,   // 56
    0x1.5c9268a5946b7p+0, 0x1.c4b1b816986a2p-60,   // 57
    0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54,   // 58
    0x1.605e1b976dc09p+0, -0x1.3e2429b56de47p-54,  // 59
    0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54,  // 60
    0x1.6434634ccc320p+0, -0x1.c483c759d8933p-55,  // 61
    0x1.6623882552225p+0, -0x1.bb60987591c34p-54,  // 62
    0x1.68155d44ca973p+0, 0x1.038ae44f73e65p-57,   // 63
    0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54,  // 64
    0x1.6c012750bdabfp+0, -0x1.2895667ff0b0dp-56,  // 65
    0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57,  // 66
    0x1.6ff7df9519484p+0, -0x1.83c0f25860ef6p-55,  // 67
    0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55,  // 68
    0x1.73f9a48a58174p+0, -0x1.0a8d96c65d53cp-54,  // 69
    0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54,  // 70
    0x1.780694fde5d3fp+0, 0x1.866b80a02162dp-54,   // 71
    0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55,  // 72
    0x1.7c1ed0130c132p+0, 0x1.f124cd1164dd6p-54,   // 73
    0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56,   // 74
    0x1.80427543e1a12p+0, -0x1.27c86626d972bp-54,  // 75
    0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54,  // 76
    0x1.8471a4623c7adp+0, -0x1.8d684a341cdfbp-55,  // 77
    0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54,  // 78
    0x1.88ac7d98a6699p+0, 0x1.994c2f37cb53ap-54,   // 79
    0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54,   // 80
    0x1.8cf3216b5448cp+0, -0x1.0d55e32e9e3aap-56,  // 81
    0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55,   // 82
    0x1.9145b0b91ffc6p+0, -0x1.dd6792e582524p-54,  // 83
    0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57,  // 84
    0x1.95a44cbc8520fp+0, -0x1.64b7c96a5f039p-56,  // 85
    0x1.97d829fde4e50p+0, -0x1.d185b7c1b85d1p-54,  // 86
    0x1.9a0f170ca07bap+0, -0x1.173bd91cee632p-54,  // 87
    0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56,   // 88
    0x1.9e86319e32323p+0, 0x1.824ca78e64c6ep-56,   // 89
    0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54,  // 90
    0x1.a309bec4a2d33p+0, 0x1.6305c7ddc36abp-54,   // 91
    0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54,  // 92
    0x1.a799e1330b358p+0, 0x1.bcb7ecac563c7p-54,   // 93
    0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54,   // 94
    0x1.ac36bbfd3f37ap+0, -0x1.f9234cae76cd0p-55,  // 95
    0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54,   // 96
    0x1.b0e07298db666p+0, -0x1.bdef54c80e425p-54,  // 97
    0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57,  // 98
    0x1.b59728de5593ap+0, -0x1.c71dfbbba6de3p-54,  // 99
    0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56,  // 100
    0x1.ba5b030a1064ap+0, -0x1.efcd30e54292ep-54,  // 101
    0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55,   // 102
    0x1.bf2c25bd71e09p+0, -0x1.efdca3f6b9c73p-54,  // 103
    0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55,   // 104
    0x1.c40ab5fffd07ap+0, 0x1.b4537e083c60ap-54,   // 105
    0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54,   // 106
    0x1.c8f6d9406e7b5p+0, 0x1.1acbc48805c44p-56,   // 107
    0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56,   // 108
    0x1.cdf0b555dc3fap+0, -0x1.dd83b53829d72p-55,  // 109
    0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54,  // 110
    0x1.d2f87080d89f2p+0, -0x1.d487b719d8578p-54,  // 111
    0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55,   // 112
    0x1.d80e316c98398p+0, -0x1.11ec18beddfe8p-54,  // 113
    0x1.da9e603db3285p+0, 0x1.c2300696db532p-54,   // 114
    0x1.dd321f301b460p+0, 0x1.2da5778f018c3p-54,   // 115
    0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54,  // 116
    0x1.e264614f5a129p+0, -0x1.7b627817a1496p-54,  // 117
    0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55,   // 118
    0x1.e7a51fbc74c83p+0, 0x1.2d522ca0c8de2p-54,   // 119
    0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54,  // 120
    0x1.ecf482d8e67f1p+0, -0x1.c93f3b411ad8cp-54,  // 121
    0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6b0p-54,   // 122
    0x1.f252b376bba97p+0, 0x1.3a1a5bf0d8e43p-54,   // 123
    0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54,   // 124
    0x1.f7bfdad9cbe14p+0, -0x1.dbb12d006350ap-54,  // 125
    0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55,   // 126
    0x1.fd3c22b8f71f1p+0, 0x1.2eb74966579e7p-57,   // 127
};

constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer in the low bits
constexpr double kScaledLog2e = 0x1.71547652b82fep+7;  // 128 / ln2
constexpr double kLn2Hi = 0x1.62e42fefc0000p-8;        // ln2/128 to 35 bits: k * kLn2Hi is exact
constexpr double kLn2Lo = -0x1.c610ca86c3899p-44;
// Beyond these exp is +inf and 0 whatever the reduction, and k stays far inside the shift's
// range; NaN passes the clamps unchanged.
constexpr double kHighest = 710.0, kLowest = -746.0;

// The vector types of W lanes, spelled out: a vector size that depends on a template
// parameter is not kept by every compiler.
template <int W>
struct VectorTypes;
template <>
struct VectorTypes<2> {
  typedef double V __attribute__((vector_size(16)));
  typedef uint64_t U __attribute__((vector_size(16)));
};
template <>
struct VectorTypes<4> {
  typedef double V __attribute__((vector_size(32)));
  typedef uint64_t U __attribute__((vector_size(32)));
};
template <>
struct VectorTypes<8> {
  typedef double V __attribute__((vector_size(64)));
  typedef uint64_t U __attribute__((vector_size(64)));
};

template <int W>
struct Lanes {
  using V = typename VectorTypes<W>::V;
  using U = typename VectorTypes<W>::U;

  static V splat(double c) {
    V v;
    for (int i = 0; i < W; ++i) v[i] = c;
    return v;
  }
  static U splatBits(uint64_t c) {
    U v;
    for (int i = 0; i < W; ++i) v[i] = c;
    return v;
  }
  // where(m, a, b): a in the lanes where m is set, b elsewhere.
  static V where(U m, V a, V b) { return (V)(((U)a & m) | ((U)b & ~m)); }

  // table[index[i]] in lane i. (The machines' gather instructions measured no faster.)
  static V gather(const double* table, U index) {
    V v;
    for (int i = 0; i < W; ++i) v[i] = table[index[i]];
    return v;
  }

  static V exp(V x) {
    x = where((U)(x < splat(kLowest)), splat(kLowest), x);
    x = where((U)(x > splat(kHighest)), splat(kHighest), x);
    const V t = x * splat(kScaledLog2e) + splat(kShift);
    const V kd = t - splat(kShift);
    // k in two's complement, as the difference of the bit patterns of t and of the shift.
    const U k = (U)t - (U)splat(kShift);
    const V r = (x - kd * splat(kLn2Hi)) - kd * splat(kLn2Lo);
    const V q =
        splat(0.5) + r * (splat(1.0 / 6.0) + r * (splat(1.0 / 24.0) + r * splat(1.0 / 120.0)));
    const V p = r + (r * r) * q;
    const U j2 = (k & splatBits(127)) << 1;
    const V hi = gather(kExp2Table, j2), lo = gather(kExp2Table + 1, j2);
    const V s = hi + (hi * p + lo);
    // e = floor(k / 128) split as e1 = floor(e / 2) and e2 = e - e1, computed on offsets
    // that keep every lane positive, then as biased exponents of 2^e1 and 2^e2.
    const U f = (k + splatBits(uint64_t{1} << 30)) >> 7;  // e + 2^23
    const U h = f >> 1;                                   // e1 + 2^22
    const U bias = splatBits(1023 - (uint64_t{1} << 22));
    const V scale1 = (V)((h + bias) << 52);
    const V scale2 = (V)((f - h + bias) << 52);
    return (s * scale1) * scale2;
  }

  template <ExpForm F>
  static V form(V n) {
    if constexpr (F == ExpForm::Exp) return exp(n);
    if constexpr (F == ExpForm::Logistic) return splat(1.0) / (exp(-n) + splat(1.0));
    if constexpr (F == ExpForm::HyperbolicTangent)
      return splat(2.0) / (exp(n * splat(-2.0)) + splat(1.0)) - splat(1.0);
    if constexpr (F == ExpForm::Gaussian) return exp(-(n * n));
  }

  // Whole vectors, then the tail in a vector padded with zeros: the same operations per lane.
  template <ExpForm F>
  static void run(double* out, const double* in, int64_t count) {
    int64_t i = 0;
    for (; i + W <= count; i += W) {
      V x;
      __builtin_memcpy(&x, in + i, sizeof x);
      const V y = form<F>(x);
      __builtin_memcpy(out + i, &y, sizeof y);
    }
    if (i == count) return;
    V x = splat(0.0);
    for (int64_t l = 0; i + l < count; ++l) x[l] = in[i + l];
    const V y = form<F>(x);
    for (int64_t l = 0; i + l < count; ++l) out[i + l] = y[l];
  }

  static void forms(double* out, const double* in, int64_t count, ExpForm form) {
    switch (form) {
      case ExpForm::Exp:
        return run<ExpForm::Exp>(out, in, count);
      case ExpForm::Logistic:
        return run<ExpForm::Logistic>(out, in, count);
      case ExpForm::HyperbolicTangent:
        return run<ExpForm::HyperbolicTangent>(out, in, count);
      case ExpForm::Gaussian:
        return run<ExpForm::Gaussian>(out, in, count);
    }
  }
};

}  // namespace
}  // namespace netjac::transfer
