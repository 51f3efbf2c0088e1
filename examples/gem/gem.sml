/*
 * GEM example: the names of the standard GEM messages for the process tool (model.gem) and the
 * host programs of gem.ssl. The equipment's GEM model answers these primaries itself; the
 * definitions name them in the listing and let the host send and read them.
 */

// ---- Stream 1 -------------------------------------------------------------------------------------
S1F1 W                          // Are You There
S1F2 E
<L[2]
  <A[0..20] MDLN "PROCTOOL">
  <A[0..20] SOFTREV "1.0">
>
S1F3 W H                        // Selected Equipment Status Request
<L[0..N] SVIDS
  <U4[1] SVID 10>
>
S1F13 W H                       // Establish Communications Request from the host
<L[0]
>
S1F13 W E                       // ... and from the equipment
<L[2]
  <A[0..20] MDLN "PROCTOOL">
  <A[0..20] SOFTREV "1.0">
>
S1F14 E                         // ... acknowledged by the equipment
<L[2]
  <B[1] COMMACK 0x00>
  <L[2]
    <A[0..20] MDLN "PROCTOOL">
    <A[0..20] SOFTREV "1.0">
  >
>
S1F14 H                         // ... and by the host
<L[2]
  <B[1] COMMACK 0x00>
  <L[0]
  >
>
S1F15 W H                       // Request OFF-LINE
S1F16 E
<B[1] OFLACK 0x00>
S1F17 W H                       // Request ON-LINE
S1F18 E
<B[1] ONLACK 0x00>

// ---- Stream 2 -------------------------------------------------------------------------------------
S2F13 W H                       // Equipment Constant Request
<L[1]
  <U4[1] ECID 100>
>
S2F15 W H                       // New Equipment Constant Send
<L[1]
  <L[2]
    <U4[1] ECID 100>
    <F4[1] ECV 200>
  >
>
S2F16 E
<B[1] EAC 0x00>
S2F33 W H                       // Define Report: RPT 1 [ProcessState, ProcessTime], RPT 2 [RecipeName]
<L[2]
  <U4[1] DATAID 1>
  <L[2]
    <L[2]
      <U4[1] RPTID 1>
      <L[2]
        <U4[1] VID 4>
        <U4[1] VID2 201>
      >
    >
    <L[2]
      <U4[1] RPTID2 2>
      <L[1]
        <U4[1] VID3 202>
      >
    >
  >
>
S2F34 E
<B[1] DRACK 0x00>
S2F35 W H                       // Link Event Report: CE 20 -> RPT 2, CE 21 -> RPT 1
<L[2]
  <U4[1] DATAID 2>
  <L[2]
    <L[2]
      <U4[1] CEID 20>
      <L[1]
        <U4[1] RPTID 2>
      >
    >
    <L[2]
      <U4[1] CEID2 21>
      <L[1]
        <U4[1] RPTID2 1>
      >
    >
  >
>
S2F36 E
<B[1] LRACK 0x00>
S2F37 W H                       // Enable Event Report: every event
<L[2]
  <BOOLEAN[1] CEED 1>
  <L[0]
  >
>
S2F38 E
<B[1] ERACK 0x00>
S2F41 W H                       // Host Command Send
<L[2]
  <A[1..20] RCMD "START">
  <L[0..N] PARAMS
    <L[2]
      <A[1..20] CPNAME "RECIPE">
      <A[0..40] CPVAL "ETCH-1">
    >
  >
>
S2F42 E                         // Host Command Acknowledge
<L[2]
  <B[1] HCACK 0x00>
  <L[0..N] CPS
    <L[2]
      <A[0..40] CPNAME>
      <B[1] CPACK 0x00>
    >
  >
>

// ---- Stream 5 -------------------------------------------------------------------------------------
S5F1 W E                        // Alarm Report Send
<L[3]
  <B[1] ALCD 0x84>
  <U4[1] ALID 1>
  <A[0..40] ALTX "Chamber over temperature">
>
S5F2 H D
<B[1] ACKC5 0x00>
S5F3 W H                        // Enable/Disable Alarm Send: enable alarm 1
<L[2]
  <B[1] ALED 0x80>
  <U4[1] ALID 1>
>
S5F4 E
<B[1] ACKC5 0x00>

// ---- Stream 6 -------------------------------------------------------------------------------------
S6F11 W E                       // Event Report Send
<L[3]
  <U4[1] DATAID 1>
  <U4[1] CEID 21>
  <L[0..N] RPTS
    <L[2]
      <U4[1] RPTID 1>
      <L[0..N] VS
        <U4[1] V 0>
      >
    >
  >
>
S6F12 H D                       // also the answer to any event report the definitions do not match
<B[1] ACKC6 0x00>

// ---- Stream 10 ------------------------------------------------------------------------------------
S10F1 W E                       // Terminal Request
<L[2]
  <B[1] TID 0x00>
  <A[0..120] TEXT "">
>
S10F2 H
<B[1] ACKC10 0x00>
S10F3 W H                       // Terminal Display, Single
<L[2]
  <B[1] TID 0x00>
  <A[0..80] TEXT "Hello from the host">
>
S10F4 E
<B[1] ACKC10 0x00>
