// S1F1
S1F1 W
.
// S1F2
S1F2
<L [2]
  <A [10] MDLN "PELKARA-EQ">
  <A [5] SOFTREV "1.0.0">
>
.
// S1F2
S1F2
<L [0]>
.
// S1F3
S1F3 W
<L [1] SVIDS
  <U4 [1] SVID 1>
>
.
// S1F4
S1F4
<L [1] SVS
  <A [4] SV "IDLE">
>
.
// S1F13
S1F13 W
<L [0]>
.
// S1F13
S1F13 W
<L [2]
  <A [10] MDLN "PELKARA-EQ">
  <A [5] SOFTREV "1.0.0">
>
.
// S1F14
S1F14
<L [2]
  <B [1] COMMACK 0x00>
  <L [2]
    <A [10] MDLN "PELKARA-EQ">
    <A [5] SOFTREV "1.0.0">
  >
>
.
// S1F14
S1F14
<L [2]
  <B [1] COMMACK 0x00>
  <L [0]>
>
.
// S1F15
S1F15 W
.
// S1F16
S1F16
<B [1] OFLACK 0x00>
.
// S1F17
S1F17 W
.
// S1F18
S1F18
<B [1] ONLACK 0x00>
.
// S2F17
S2F17 W
.
// S2F18
S2F18
<A [14] @TIME "20261215004655">
.
// S2F31
S2F31 W
<A [14] @TIME "20261215004655">
.
// S2F32
S2F32
<B [1] TIACK 0x00>
.
// S2F41
S2F41 W
<L [2]
  <A [5] RCMD "START">
  <L [1] PARAMS
    <L [2]
      <A [3] CPNAME "LOT">
      <A [6] CPVAL "LOT001">
    >
  >
>
.
// S2F42
S2F42
<L [2]
  <B [1] HCACK 0x00>
  <L [0]>
>
.
// S2F42:REJECT
REJECT: S2F42
<L [2]
  <B [1] HCACK 0x01>
  <L [0]>
>
.
// S5F1
S5F1 W
<L [3]
  <B [1] ALCD 0x81>
  <U4 [1] ALID 1001>
  <A [21] ALTX "Chamber pressure high">
>
.
// S5F2
S5F2
<B [1] ACKC5 0x00>
.
// S6F11
S6F11 W
<L [3]
  <U4 [1] DATAID 1>
  <U4 [1] CEID 100>
  <L [1] RPTS
    <L [2]
      <U4 [1] RPTID 1>
      <L [1] VS
        <A [4] V "IDLE">
      >
    >
  >
>
.
// S6F12
S6F12
<B [1] ACKC6 0x00>
.
// S10F3
S10F3 W
<L [2]
  <B [1] TID 0x00>
  <A [19] TEXT "Hello from the host">
>
.
// S10F4
S10F4
<B [1] ACKC10 0x00>
.
// S10F2
S10F2
<B [1] ACKC10 0x00>
.
