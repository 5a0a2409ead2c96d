Kavro Application Generater
Coded By Vesper Lanthorne

===============================================================================

Courier Application:

Handle ..................: Dark Star
Real Name ...............: 
Voice Phone Number ......: (512) 555-0199
Modem Type ..............: USR Dual

Affiliation [1/3] .......: Mirewick
Affiliation [2/3] .......: 
Affiliation [3/3] .......: Romer

Hours LD / Week .........: 10
Ever Couriered Before....: Yes
Are You a Sysop .........: No
