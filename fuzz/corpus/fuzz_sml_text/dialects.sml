/* secs4net style */
AreYouThere: 'S1F1' W
<L [2]
  <U4 1>   // a comment
  <A 'PELKARA'>
>.
S1F3W <L[2] <BOOL TRUE> <Boolean F>> .
Status:
S6F11 W
<L 3
  <U4 DATAID 7>
  <u2 "1 2 3">
  <BINARY 0x01 2>
  <F4 1.5 -2>
  <A "line" 0x0D 0x0A>
  <Q 1>
  <U1 300>
>
.
