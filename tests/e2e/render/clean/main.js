document.getElementById("out").textContent = "ran";
